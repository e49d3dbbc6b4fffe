#include "p2pcore/session/establish.h"

#include <chrono>
#include <vector>

#include "base/log.h"
#include "p2pcore/errors.h"
#include "p2pcore/policy/ticket_validation.h"
#include "p2pcore/session/session.h"

namespace p2pcore {
namespace {

bool pathMatchesPolicy(const PathState& path, const TransportPolicy& policy) {
  if (policy == TransportPolicy::kDirectOnly) return path == PathState::kDirect;
  if (policy == TransportPolicy::kTurnOnly) return path == PathState::kTurnRelayed;
  return false;
}

// How long a failed offer write waits for the reader to report why the socket closed.
constexpr auto kRefusalGrace = std::chrono::seconds(1);

}  // namespace

void logStageFailure(std::string_view stage) {
  // The stage only: error texts may carry what the gateway or the stack said.
  base::log::warn("P2P signaling stage failed", {{"stage", stage}});
}

base::Error connectFailure(const base::Error& ctxErr, bool channelOpened, bool pathSeen,
                           const TransportPolicy& policy, bool answerSet) {
  if (channelOpened && !pathSeen) {
    return makeError(kSdkPathPolicyFailed, "selected path evidence was not received");
  }
  // Signaling completed but no direct path came up: the caller may fall back to a relay.
  if (policy == TransportPolicy::kDirectOnly && ctxErr.is(base::errDeadlineExceeded()) &&
      answerSet) {
    return makeError(kSdkDirectUnavailable, makeDirectFailure(FallbackReason::kDirectTimeout));
  }
  return makeError(kSdkConnectTimeout, ctxErr);
}

base::Error Session::establish(const base::ContextPtr& establishCtx, const SessionTicket& ticket,
                               const WallClock& clock) {
  auto channel = peer_->createDataChannel(kDataChannelLabel);
  if (!channel.ok()) {
    logStageFailure("datachannel_create");
    base::Error err = makeError(kSdkSignalingFailed, channel.error());
    shutdown(err, ConnectionState::kFailed, false);
    return err;
  }
  setDataChannel(*channel);
  installCallbacks();
  // Before the offer: the gateway may speak first.
  if (!startTask([this] { readSignals(); })) return failInternally();

  if (base::Error e = createAndSendOffer(establishCtx)) {
    // A gateway that refuses the offer at once closes the socket under the early candidates'
    // writes, and its frame may still be on its way through the reader, which ends the
    // session as soon as its reading ends: that error is the one to report.
    (void)state_.terminal().waitFor(kRefusalGrace);
    if (auto err = state_.terminal().tryReceive()) return *err;
    logStageFailure("offer_signaling");
    base::Error err = makeError(kSdkSignalingFailed, e);
    shutdown(err, ConnectionState::kFailed, false);
    return err;
  }
  update([](p2pcore::Snapshot& s) { s.state = ConnectionState::kIceConnecting; }, {});

  if (base::Error e = waitReady(establishCtx, ticket.transportPolicy)) return e;
  if (base::Error e = completeConnect(establishCtx, ticket.transportPolicy)) return e;
  // A session that could never expire must not outlive its ticket.
  if (!startExpiry(sessionExpiresAt(ticket), clock)) return failInternally();
  return {};
}

base::Error Session::createAndSendOffer(const base::ContextPtr& establishCtx) {
  auto offer = peer_->createOffer();
  if (!offer.ok()) return offer.error();
  if (base::Error e = peer_->setLocalOffer(*offer)) return e;
  return sendOfferAndCandidates(establishCtx, *offer);
}

base::Error Session::failEstablish(const base::Error& err) {
  shutdown(err, ConnectionState::kFailed, true);
  return err;
}

base::Error Session::waitReady(const base::ContextPtr& establishCtx,
                               const TransportPolicy& policy) {
  bool channelOpened = false;
  bool pathSeen = false;
  auto budgetSpent = [&] {
    return failEstablish(connectFailure(establishCtx->err(), channelOpened, pathSeen, policy,
                                        signaling_.answerSet()));
  };
  while (!(channelOpened && pathSeen)) {
    // Whoever shut the session down has already decided its error.
    if (auto err = state_.terminal().tryReceive()) return *err;
    if (establishCtx->done()) return budgetSpent();

    const std::vector<const base::Waitable*> events = {establishCtx.get(), &state_.terminal(),
                                                       pathSeen ? nullptr : &state_.pathReady(),
                                                       channelOpened ? nullptr : &opened_};
    const size_t ready = *base::waitAny(events);
    if (ready == 0) {
      if (auto err = state_.terminal().tryReceive()) return *err;
      return budgetSpent();
    }
    if (ready == 1) continue;  // taken at the top of the loop
    if (ready == 2) {
      if (!pathMatchesPolicy(snapshot().path, policy)) {
        return failEstablish(
            makeError(kSdkPathPolicyFailed, "selected path violates the signed transport policy"));
      }
      pathSeen = true;
    } else {
      (void)opened_.tryReceive();
      channelOpened = true;
    }
    // Someone else is already shutting the session down.
    if (state_.stopping() || ctx()->done()) return makeError(kSdkConnectionClosed);
  }
  return {};
}

base::Error Session::completeConnect(const base::ContextPtr& establishCtx,
                                     const TransportPolicy& policy) {
  if (auto err = state_.terminal().tryReceive()) return *err;
  if (establishCtx->done()) {
    return failEstablish(
        connectFailure(establishCtx->err(), true, true, policy, signaling_.answerSet()));
  }
  const p2pcore::Snapshot snap = snapshot();
  if (state_.stopping() || ctx()->done() || !pathMatchesPolicy(snap.path, policy)) {
    return failEstablish(
        makeError(kSdkPathPolicyFailed, "selected path changed before connection completion"));
  }
  update([](p2pcore::Snapshot& s) { s.state = ConnectionState::kConnected; }, {});
  return {};
}

}  // namespace p2pcore

#include "p2pcore/session/session.h"

#include <algorithm>
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/session/path.h"

namespace p2pcore {
namespace {

size_t eventCapacity(int64_t configured) {
  return static_cast<size_t>(std::max<int64_t>(configured, 0));
}

bool terminalState(const ConnectionState& s) {
  return s == ConnectionState::kClosed || s == ConnectionState::kFailed;
}

// The code of the first core error in the chain; a chain without one, or with an empty code,
// still records that the session is unusable.
std::string lastErrorCode(const base::Error& err) {
  const Error* e = err.as<Error>();
  if (e == nullptr || e->code().empty()) return std::string(kSdkConnectionClosed);
  return e->code();
}

}  // namespace

Session::Session(const SessionTicket& ticket, Config config, std::shared_ptr<PeerConnection> peer,
                 std::shared_ptr<SignalingSocket> socket)
    : config_(std::move(config)),
      deviceId_(ticket.deviceId),
      applicationId_(ticket.applicationId),
      sessionId_(ticket.sessionId),
      streamId_(ticket.streamId),
      dataPathPolicy_(ticket.dataPathPolicy),
      protocolVersion_(ticket.protocolVersion),
      peer_(std::move(peer)),
      socket_(std::move(socket)),
      events_(eventCapacity(this->config_.eventBuffer)) {
  // A root of its own: the session outlives the connect call that made it.
  std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context::background());
  state_.deviceId = ticket.deviceId;
  state_.applicationId = ticket.applicationId;
  state_.sessionId = ticket.sessionId;
  state_.streamId = ticket.streamId;
  state_.profile = this->config_.profile;
  state_.state = ConnectionState::kSignaling;
  state_.path = PathState::kUnknown;
  state_.transportPolicy = ticket.transportPolicy;
  state_.fallbackReason = ticket.fallbackReason;
}

p2pcore::Snapshot Session::snapshot() const {
  std::shared_lock lock(stateMu_);
  return cloneSnapshot(state_);
}

base::Error Session::close() {
  shutdown(makeError(kSdkConnectionClosed, "closed by client"), ConnectionState::kClosed, true);
  return {};
}

void Session::update(const Mutation& mutate, const base::Error& err) {
  p2pcore::Snapshot copy;
  {
    std::unique_lock lock(stateMu_);
    ConnectionState before = state_.state;
    if (mutate) mutate(state_);
    if (terminalState(before) && !terminalState(state_.state)) state_.state = before;
    state_.path = terminalState(state_.state) ? PathState(PathState::kUnavailable)
                                              : classifyPath(state_.localPair, state_.agentPair);
    if (err) state_.lastError = lastErrorCode(err);
    copy = cloneSnapshot(state_);
  }
  if (copy.path == PathState::kDirect || copy.path == PathState::kTurnRelayed) {
    std::call_once(pathReadyOnce_, [this] { pathReady_.notify(); });
  }
  if (config_.logger) {
    config_.logger->log(
        LogLevel::kDebug, "P2P state changed",
        {{"state", copy.state.str()}, {"path", copy.path.str()}, {"code", copy.lastError}});
  }
  // Nothing may wait on a slow reader: a full queue drops the event.
  (void)events_.tryOffer(Event{std::move(copy), err});
}

}  // namespace p2pcore

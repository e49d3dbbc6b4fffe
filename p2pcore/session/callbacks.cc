#include <memory>
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/session/session.h"
#include "p2pcore/signaling/candidate_policy.h"

namespace p2pcore {

void Session::installCallbacks() {
  // Weak: the session owns the peer connection and the channel that hold these handlers. Each
  // handler runs guarded: a fault while it handles the remote side's input ends this session,
  // not the stack's callback thread.
  std::weak_ptr<Session> weak = weak_from_this();
  peer_->onLocalCandidate([weak](std::optional<StackCandidateInit> candidate) {
    if (auto self = weak.lock()) self->runGuarded([&] { self->onLocalCandidate(candidate); });
  });
  peer_->onConnectionStateChange([weak](StackConnectionState state) {
    if (auto self = weak.lock()) self->runGuarded([&] { self->onConnectionState(state); });
  });
  tunnel_.dataChannel()->onOpen([weak] {
    if (auto self = weak.lock()) (void)self->opened_.tryOffer(SlotToken{});
  });
  tunnel_.dataChannel()->onClose([weak] {
    if (auto self = weak.lock()) self->runGuarded([&] { self->onDataChannelClose(); });
  });
  tunnel_.dataChannel()->onMessage([weak](std::string_view message, bool) {
    if (auto self = weak.lock()) self->runGuarded([&] { self->handleHttpFrame(message); });
  });
  (void)peer_->onSelectedPairChange([weak](const StackPair& pair) {
    if (auto self = weak.lock()) self->runGuarded([&] { self->applySelectedPair(pair); });
  });
}

void Session::onLocalCandidate(const std::optional<StackCandidateInit>& candidate) {
  // The end of gathering is never signalled to the gateway.
  if (!candidate || ctx()->done()) return;
  const TransportPolicy policy = snapshot().transportPolicy;
  if (validateRemoteCandidatePolicy(candidate->candidate, policy)) {
    // Not on the stack's task: shutdown closes the peer connection that is calling us. Without
    // a thread for it, here all the same.
    auto stop = [this] {
      shutdown(makeError(kSdkPathPolicyFailed, "local candidate violates transport policy"),
               ConnectionState::kFailed, true);
    };
    if (!startTask(stop)) stop();
    return;
  }
  IceCandidate local{candidate->candidate, candidate->sdpMid, candidate->sdpMLineIndex};
  if (base::Error e = signaling_.sendLocalCandidate(ctx(), std::move(local))) {
    auto stop = [this, e] {
      shutdown(makeError(kSdkSignalingFailed, e), ConnectionState::kFailed, false);
    };
    if (!startTask(stop)) stop();
  }
}

void Session::onConnectionState(StackConnectionState state) {
  // Our own shutdown closes the connection; that starts nothing further.
  if (state_.stopping()) return;
  switch (state) {
    case StackConnectionState::kConnected:
      applySelectedPairFromPeer();
      return;
    case StackConnectionState::kDisconnected:
      update([](p2pcore::Snapshot& s) { s.state = ConnectionState::kDisconnected; }, {});
      return;
    case StackConnectionState::kFailed: {
      // After a complete signaling exchange a Direct failure is the path's, and may fall back.
      base::Error err =
          snapshot().transportPolicy == TransportPolicy::kDirectOnly && signaling_.answerSet()
              ? makeError(kSdkDirectUnavailable, makeDirectFailure(FallbackReason::kIceFailed))
              : makeError(kSdkConnectionClosed, "WebRTC connection failed");
      shutdown(err, ConnectionState::kFailed, false);
      return;
    }
    case StackConnectionState::kClosed:
      shutdown(makeError(kSdkConnectionClosed, "WebRTC connection closed"),
               ConnectionState::kClosed, false);
      return;
    case StackConnectionState::kNew:
    case StackConnectionState::kConnecting:
      return;
  }
}

void Session::onDataChannelClose() {
  if (state_.stopping()) return;
  shutdown(makeError(kSdkConnectionClosed, "DataChannel closed"), ConnectionState::kClosed, false);
}

}  // namespace p2pcore

#include "p2pcore/errors.h"
#include "p2pcore/session/path.h"
#include "p2pcore/session/session.h"

namespace p2pcore {

void Session::applySelectedPair(const std::optional<StackPair>& stackPair) {
  OptionalPair pair = candidatePair(stackPair);
  if (!pair) return;
  // The policy is fixed at construction, so reading it apart from the update is safe.
  TransportPolicy policy = snapshot().transportPolicy;
  if (pairMatchesTransportPolicy(pair, policy)) {
    update([&](p2pcore::Snapshot& s) { s.localPair = pair; }, {});
    return;
  }
  shutdown(makeError(kSdkPathPolicyFailed, "selected pair violates transport policy"),
           ConnectionState::kFailed, true);
}

void Session::applySelectedPairFromPeer() {
  if (!peer_) return;
  // Missing transports or a failed query: the next callback that has a pair applies it.
  auto selected = peer_->selectedCandidatePair();
  if (!selected.ok()) return;
  applySelectedPair(*selected);
}

}  // namespace p2pcore

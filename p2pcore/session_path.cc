#include "p2pcore/errors.h"
#include "p2pcore/path.h"
#include "p2pcore/session.h"

namespace p2pcore {

void Session::applySelectedPair(const std::optional<StackPair>& stackPair) {
  OptionalPair pair = candidatePair(stackPair);
  if (!pair) return;
  // The policy is fixed at construction, so reading it apart from the update is safe.
  TransportPolicy policy = Snapshot().TransportPolicy;
  if (pairMatchesTransportPolicy(pair, policy)) {
    update([&](p2pcore::Snapshot& s) { s.LocalPair = pair; }, {});
    return;
  }
  shutdown(makeError(SDK_PATH_POLICY_FAILED, "selected pair violates transport policy"),
           ConnectionState::FAILED, true);
}

void Session::applySelectedPairFromPeer() {
  if (!peer) return;
  // Missing transports or a failed query: the next callback that has a pair applies it.
  auto selected = peer->selectedCandidatePair();
  if (!selected.ok()) return;
  applySelectedPair(*selected);
}

}  // namespace p2pcore

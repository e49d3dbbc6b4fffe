/*
 * Checks remote ICE candidates against a transport policy, using the peer connection only as a
 * parser. TURN_ONLY accepts only relay candidates, DIRECT_ONLY accepts only non-relay ones, and
 * any other policy rejects every candidate.
 */
#include "p2pcore/signal_policy.h"

namespace p2pcore {

base::Error validateRemoteCandidatePolicy(const PeerConnection& parser, std::string_view candidate,
                                          const TransportPolicy& policy) {
  base::Result<StackCandidateType> type = parser.parseCandidateType(candidate);
  if (!type.ok()) return base::Error::make("invalid remote ICE candidate");
  const bool relay = *type == StackCandidateType::kRelay;
  if (policy == TransportPolicy::TURN_ONLY) {
    if (!relay) return base::Error::make("TURN_ONLY permits only remote relay candidates");
    return {};
  }
  if (policy == TransportPolicy::DIRECT_ONLY) {
    if (relay) return base::Error::make("DIRECT_ONLY does not permit remote relay candidates");
    return {};
  }
  // Reached only when the policy is neither TURN_ONLY nor DIRECT_ONLY.
  return base::Error::make("transport policy is invalid");
}

base::Error validateSDPCandidatePolicy(const PeerConnection& parser, std::string_view sdp,
                                       const TransportPolicy& policy) {
  base::Result<std::vector<SDPAttribute>> attrs = parser.parseSDPAttributes(sdp);
  if (!attrs.ok()) return base::Error::make("invalid remote SDP");
  // Only "candidate" attributes are checked, and the first failure ends the loop and is returned
  // as is. An SDP with no candidates passes.
  for (const SDPAttribute& a : *attrs) {
    if (a.name != "candidate") continue;
    if (base::Error e = validateRemoteCandidatePolicy(parser, a.value, policy)) return e;
  }
  return {};
}

}  // namespace p2pcore

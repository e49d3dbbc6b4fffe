/*
 * Checks remote ICE candidates against a transport policy, parsing them with the rtc library.
 * TURN_ONLY allows only relay candidates, DIRECT_ONLY only non-relay ones, and any other policy is
 * rejected. The SDP check applies the same test to each candidate attribute. sdpCandidateCount
 * counts those attributes.
 */
#include "p2pcore/signaling/candidate_policy.h"

#include "rtc/peer_connection/types.h"

namespace p2pcore {

base::Error validateRemoteCandidatePolicy(std::string_view candidate,
                                          const TransportPolicy& policy) {
  base::Result<rtc::CandidateType> type = rtc::parseCandidateType(candidate);
  if (!type.ok()) return base::Error::make("invalid remote ICE candidate");
  const bool relay = *type == rtc::CandidateType::kRelay;
  if (policy == TransportPolicy::kTurnOnly) {
    if (!relay) return base::Error::make("TURN_ONLY permits only remote relay candidates");
    return {};
  }
  if (policy == TransportPolicy::kDirectOnly) {
    if (relay) return base::Error::make("DIRECT_ONLY does not permit remote relay candidates");
    return {};
  }
  // Reached only when the policy is neither TURN_ONLY nor DIRECT_ONLY.
  return base::Error::make("transport policy is invalid");
}

base::Error validateSdpCandidatePolicy(std::string_view sdp, const TransportPolicy& policy) {
  base::Result<std::vector<rtc::SdpAttribute>> attrs = rtc::parseSdpAttributes(sdp);
  if (!attrs.ok()) return base::Error::make("invalid remote SDP");
  for (const rtc::SdpAttribute& a : *attrs) {
    if (a.name != "candidate") continue;
    // The first candidate that fails the policy stops the loop, and its error is returned.
    if (base::Error e = validateRemoteCandidatePolicy(a.value, policy)) return e;
  }
  return {};
}

size_t sdpCandidateCount(std::string_view sdp) {
  base::Result<std::vector<rtc::SdpAttribute>> attrs = rtc::parseSdpAttributes(sdp);
  // SDP that cannot be parsed counts as zero candidates, which is the same result as valid SDP
  // that has none.
  if (!attrs.ok()) return 0;
  size_t n = 0;
  for (const rtc::SdpAttribute& a : *attrs) n += a.name == "candidate" ? 1 : 0;
  return n;
}

}  // namespace p2pcore

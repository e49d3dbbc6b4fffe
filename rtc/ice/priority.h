// Candidate and pair priorities (RFC 8445 sections 5.1.2 and 6.1.2.3).
#pragma once

#include <cstdint>

#include "rtc/ice/candidate.h"

namespace rtc::ice {

// Recommended type preferences: host 126, peer-reflexive 110, server-reflexive 100,
// relay 0.
uint32_t typePreference(CandidateType type);

// (2^24)*type preference + (2^8)*local preference + (256 - component).
uint32_t candidatePriority(CandidateType type, uint16_t localPreference, uint32_t component = 1);

// 2^32*MIN(G,D) + 2*MAX(G,D) + (G>D?1:0), G the controlling side's candidate priority.
uint64_t pairPriority(uint32_t controllingPriority, uint32_t controlledPriority);

}  // namespace rtc::ice

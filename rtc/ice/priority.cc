/*
 * Computes ICE priorities: typePreference gives each candidate type its recommended preference,
 * candidatePriority puts that in the top byte above the local preference and component, and
 * pairPriority orders a pair by the two sides' candidate priorities.
 */
#include "rtc/ice/priority.h"

#include <algorithm>

namespace rtc::ice {

uint32_t typePreference(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return 126;
    case CandidateType::kPeerReflexive:
      return 110;
    case CandidateType::kServerReflexive:
      return 100;
    case CandidateType::kRelay:
      return 0;
  }
  return 0;
}

uint32_t candidatePriority(CandidateType type, uint16_t localPreference, uint32_t component) {
  // Example: a host candidate with local preference 65535 and component 1 gives 126<<24 + 65535<<8
  // + 255 = 2130706431.
  return (typePreference(type) << 24) + (uint32_t{localPreference} << 8) + (256 - component);
}

uint64_t pairPriority(uint32_t g, uint32_t d) {
  // Widened to 64 bits first, so lo << 32 keeps its high bits.
  uint64_t lo = std::min(g, d);
  uint64_t hi = std::max(g, d);
  return (lo << 32) + 2 * hi + (g > d ? 1 : 0);
}

}  // namespace rtc::ice

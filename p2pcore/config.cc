/*
 * Fills defaults into a Config and checks its bounds in one fixed order, returning the first
 * broken rule as SDK_INVALID_CONFIG. Zero or negative durations and counts are replaced by
 * defaults before the upper and lower bounds are checked, so only values the caller set explicitly
 * can fail a range check. The two host allowlists have no default and must be supplied.
 */
#include "p2pcore/config.h"

#include "p2pcore/errors.h"
#include "p2pcore/policy/hosts.h"

namespace p2pcore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

base::Error invalid(std::string cause) {
  return makeError(kSdkInvalidConfig, std::move(cause));
}

// An empty list passes here; completeConfig rejects empty allowlists separately.
bool wellFormedList(const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (!wellFormedHostEntry(entry)) return false;
  }
  return true;
}

}  // namespace

// Length is measured after trimming, so "  a.example  " counts as 9 bytes; 253 is the longest DNS
// name in text form.
bool wellFormedHostEntry(std::string_view entry) {
  std::string_view trimmed = trimSpace(entry);
  return !trimmed.empty() && trimmed.size() <= 253 &&
         trimmed.find_first_of("/*@?#") == std::string_view::npos;
}

base::Result<Config> completeConfig(Config c) {
  if (!c.sessions) return invalid("session provider is required");
  if (!c.logger) c.logger = discardLogger();
  // The profile gets its default before it is validated, so an empty profile becomes
  // SOVEREIGN_DIRECT_ONLY.
  if (c.profile.empty()) c.profile = ConnectionProfile::kSovereignDirectOnly;
  if (!c.profile.valid()) return invalid("connection profile is invalid");
  if (c.connectTimeout <= Duration::zero()) c.connectTimeout = seconds(15);
  if (c.directConnectTimeout <= Duration::zero()) c.directConnectTimeout = seconds(8);
  if (!c.turnFallbackPolicy.empty() &&
      c.turnFallbackPolicy != TurnFallbackPolicy::kOnDirectUnavailable) {
    return invalid("TURN fallback policy is invalid");
  }
  // This reads the profile after defaulting, so leaving the profile empty while setting a TURN
  // fallback policy fails here.
  if (c.profile == ConnectionProfile::kSovereignDirectOnly && !c.turnFallbackPolicy.empty()) {
    return invalid("SOVEREIGN_DIRECT_ONLY does not permit TURN fallback");
  }
  if (c.requestTimeout <= Duration::zero()) c.requestTimeout = seconds(60);
  // Zero or a negative value becomes one attempt; 6 or more is an error.
  if (c.connectAttempts <= 0) c.connectAttempts = 1;
  if (c.connectAttempts > 5) return invalid("connect attempts cannot exceed five");
  if (c.trustedGatewayHosts.empty() || c.trustedIceHosts.empty()) {
    return invalid("trusted Gateway and ICE hosts are required");
  }
  // Counts are checked before entries: at most 16 gateway hosts and 64 ICE hosts.
  if (c.trustedGatewayHosts.size() > 16 || c.trustedIceHosts.size() > 64 ||
      !wellFormedList(c.trustedGatewayHosts) || !wellFormedList(c.trustedIceHosts)) {
    return invalid("trusted host allowlist is invalid");
  }
  if (c.retryMinimum <= Duration::zero()) c.retryMinimum = milliseconds(250);
  if (c.eventBuffer <= 0) c.eventBuffer = 32;
  if (c.eventBuffer > 4096) return invalid("event buffer is too large");
  if (c.maxInFlight <= 0) c.maxInFlight = 64;
  if (c.maxInFlight > 1024) return invalid("maximum in-flight requests is too large");
  // A non-positive limit becomes 32 MiB; an explicit value must lie between 16 MiB and 256 MiB
  // inclusive, so 8 MiB is refused rather than raised.
  if (c.maxBufferedResponseBody <= 0) c.maxBufferedResponseBody = 33'554'432;
  if (c.maxBufferedResponseBody < 16'777'216 || c.maxBufferedResponseBody > 268'435'456) {
    return invalid("response buffer limit is outside the supported range");
  }
  // The field is unsigned, so only zero selects the 1 MiB default; an explicit value must lie
  // between 64 KiB and 64 MiB.
  if (c.maxDataChannelBuffer == 0) c.maxDataChannelBuffer = 1'048'576;
  if (c.maxDataChannelBuffer < 65'536 || c.maxDataChannelBuffer > 67'108'864) {
    return invalid("DataChannel buffer limit is outside the supported range");
  }
  return c;
}

}  // namespace p2pcore

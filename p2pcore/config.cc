#include "p2pcore/config.h"

#include "p2pcore/errors.h"
#include "p2pcore/hosts.h"

namespace p2pcore {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

base::Error invalid(std::string cause) {
  return makeError(SDK_INVALID_CONFIG, std::move(cause));
}

bool wellFormedList(const std::vector<std::string>& list) {
  for (const auto& entry : list) {
    if (!wellFormedHostEntry(entry)) return false;
  }
  return true;
}

}  // namespace

bool wellFormedHostEntry(std::string_view entry) {
  std::string_view trimmed = trimSpace(entry);
  return !trimmed.empty() && trimmed.size() <= 253 &&
         trimmed.find_first_of("/*@?#") == std::string_view::npos;
}

base::Result<Config> completeConfig(Config c) {
  if (!c.Sessions) return invalid("session provider is required");
  if (!c.Logger) c.Logger = discardLogger();
  if (c.Profile.empty()) c.Profile = ConnectionProfile::SOVEREIGN_DIRECT_ONLY;
  if (!c.Profile.Valid()) return invalid("connection profile is invalid");
  if (c.ConnectTimeout <= Duration::zero()) c.ConnectTimeout = seconds(15);
  if (c.DirectConnectTimeout <= Duration::zero()) c.DirectConnectTimeout = seconds(8);
  if (!c.TURNFallbackPolicy.empty() &&
      c.TURNFallbackPolicy != TURNFallbackPolicy::ON_DIRECT_UNAVAILABLE) {
    return invalid("TURN fallback policy is invalid");
  }
  if (c.Profile == ConnectionProfile::SOVEREIGN_DIRECT_ONLY && !c.TURNFallbackPolicy.empty()) {
    return invalid("SOVEREIGN_DIRECT_ONLY does not permit TURN fallback");
  }
  if (c.RequestTimeout <= Duration::zero()) c.RequestTimeout = seconds(60);
  if (c.ConnectAttempts <= 0) c.ConnectAttempts = 1;
  if (c.ConnectAttempts > 5) return invalid("connect attempts cannot exceed five");
  if (c.TrustedGatewayHosts.empty() || c.TrustedICEHosts.empty()) {
    return invalid("trusted Gateway and ICE hosts are required");
  }
  if (c.TrustedGatewayHosts.size() > 16 || c.TrustedICEHosts.size() > 64 ||
      !wellFormedList(c.TrustedGatewayHosts) || !wellFormedList(c.TrustedICEHosts)) {
    return invalid("trusted host allowlist is invalid");
  }
  if (c.RetryMinimum <= Duration::zero()) c.RetryMinimum = milliseconds(250);
  if (c.EventBuffer <= 0) c.EventBuffer = 32;
  if (c.EventBuffer > 4096) return invalid("event buffer is too large");
  if (c.MaxInFlight <= 0) c.MaxInFlight = 64;
  if (c.MaxInFlight > 1024) return invalid("maximum in-flight requests is too large");
  if (c.MaxBufferedResponseBody <= 0) c.MaxBufferedResponseBody = 33'554'432;
  if (c.MaxBufferedResponseBody < 16'777'216 || c.MaxBufferedResponseBody > 268'435'456) {
    return invalid("response buffer limit is outside the supported range");
  }
  if (c.MaxDataChannelBuffer == 0) c.MaxDataChannelBuffer = 1'048'576;
  if (c.MaxDataChannelBuffer < 65'536 || c.MaxDataChannelBuffer > 67'108'864) {
    return invalid("DataChannel buffer limit is outside the supported range");
  }
  return c;
}

}  // namespace p2pcore

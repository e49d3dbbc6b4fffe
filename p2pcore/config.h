// Client configuration: the session provider, the logger, the profile, the trusted hosts and
// the time and size limits, with the defaults and bounds `New` applies.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2pcore/logger.h"
#include "p2pcore/types.h"

namespace p2pcore {

// A source of tickets. The core requires one but never asks it for a ticket: connects work
// from tickets the caller supplies.
class SessionProvider {
 public:
  virtual ~SessionProvider() = default;
  virtual base::Result<SessionTicket> CreateSession(const base::ContextPtr& ctx,
                                                    const SessionRequest& request) = 0;
};

using Duration = std::chrono::nanoseconds;

struct Config {
  std::shared_ptr<SessionProvider> Sessions;
  std::shared_ptr<p2pcore::Logger> Logger;
  ConnectionProfile Profile;
  std::vector<std::string> TrustedGatewayHosts;
  std::vector<std::string> TrustedICEHosts;
  Duration ConnectTimeout{0};
  Duration DirectConnectTimeout{0};
  Duration RequestTimeout{0};
  int64_t ConnectAttempts = 0;
  p2pcore::TURNFallbackPolicy TURNFallbackPolicy;
  Duration RetryMinimum{0};
  int64_t EventBuffer = 0;
  int64_t MaxInFlight = 0;
  int64_t MaxBufferedResponseBody = 0;
  uint64_t MaxDataChannelBuffer = 0;
};

// Fills in every default and checks every bound, in order. On failure the error is an
// `Error` SDK_INVALID_CONFIG whose cause names the first rule that failed.
base::Result<Config> completeConfig(Config config);

// Whether an allowlist entry is 1 to 253 bytes after trimming and holds none of / * @ ? #.
bool wellFormedHostEntry(std::string_view entry);

}  // namespace p2pcore

// Client configuration: the session provider, the logger, the profile, the trusted hosts and
// the time and size limits, with the defaults and bounds `newClient` applies.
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
  virtual base::Result<SessionTicket> createSession(const base::ContextPtr& ctx,
                                                    const SessionRequest& request) = 0;
};

using Duration = std::chrono::nanoseconds;

struct Config {
  std::shared_ptr<SessionProvider> sessions;
  std::shared_ptr<p2pcore::Logger> logger;
  ConnectionProfile profile;
  std::vector<std::string> trustedGatewayHosts;
  std::vector<std::string> trustedIceHosts;
  Duration connectTimeout{0};
  Duration directConnectTimeout{0};
  Duration requestTimeout{0};
  int64_t connectAttempts = 0;
  p2pcore::TurnFallbackPolicy turnFallbackPolicy;
  Duration retryMinimum{0};
  int64_t eventBuffer = 0;
  int64_t maxInFlight = 0;
  int64_t maxBufferedResponseBody = 0;
  uint64_t maxDataChannelBuffer = 0;
};

// Fills in every default and checks every bound, in order. On failure the error is an
// `Error` SDK_INVALID_CONFIG whose cause names the first rule that failed.
base::Result<Config> completeConfig(Config config);

// Whether an allowlist entry is 1 to 253 bytes after trimming and holds none of / * @ ? #.
bool wellFormedHostEntry(std::string_view entry);

}  // namespace p2pcore

// One core client per connection profile, built on first use from the trusted hosts and the
// direct-connect budget of the command line.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/result.h"
#include "p2pcore/client.h"
#include "p2pcore/config.h"

namespace ticket {

// The core requires a session provider; connects work from the host's tickets, so nothing
// asks this one for a ticket.
class DisabledProvider final : public p2pcore::SessionProvider {
 public:
  base::Result<p2pcore::SessionTicket> createSession(
      const base::ContextPtr& ctx, const p2pcore::SessionRequest& request) override;
};

// The core configuration for `profile`: the trusted hosts of the command line, the
// direct-connect budget (the default when zero), one connect attempt, and the core's defaults
// elsewhere.
p2pcore::Config coreConfig(std::chrono::nanoseconds directConnectTimeout,
                           const p2pcore::ConnectionProfile& profile);

// The clients of one process; never shrinks.
class ClientCache {
 public:
  explicit ClientCache(std::chrono::nanoseconds directConnectTimeout)
      : directConnectTimeout_(directConnectTimeout) {}

  // The cached client of `profile`, built on first use. A configuration the core refuses is
  // not cached, so every connect of that profile tries again and fails the same way.
  base::Result<std::shared_ptr<p2pcore::Client>> client(const p2pcore::ConnectionProfile& profile);

  size_t size() const;

 private:
  const std::chrono::nanoseconds directConnectTimeout_;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<p2pcore::Client>, std::less<>> clients_;  // mu_
};

}  // namespace ticket

// One core client per connection profile, built on first use from the trusted hosts and the
// direct-connect budget of the command line.
#pragma once

#include <memory>

#include "base/result.h"
#include "cmd/quillop-connectivity-sidecar/server.h"
#include "p2pcore/client.h"
#include "p2pcore/config.h"

namespace sidecar {

// The core requires a session provider; connects work from the host's tickets, so nothing
// asks this one for a ticket.
class disabledProvider final : public p2pcore::SessionProvider {
 public:
  base::Result<p2pcore::SessionTicket> CreateSession(
      const base::ContextPtr& ctx, const p2pcore::SessionRequest& request) override;
};

// The core configuration for `profile`: the trusted hosts of the command line, the
// direct-connect budget of `srv`, one connect attempt, and the core's defaults elsewhere.
p2pcore::Config coreConfig(const server& srv, const p2pcore::ConnectionProfile& profile);

// The cached client of `profile`, built under `srv.mu` on first use. A configuration the core
// refuses is not cached, so every connect of that profile tries again and fails the same way.
base::Result<std::shared_ptr<p2pcore::Client>> client(server& srv,
                                                      const p2pcore::ConnectionProfile& profile);

}  // namespace sidecar

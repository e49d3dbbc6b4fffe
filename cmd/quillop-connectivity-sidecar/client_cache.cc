/*
 * Builds and caches one core client per connection profile. coreConfig supplies a provider that
 * refuses every session, the trusted hosts, the direct-connect budget and one attempt. client
 * looks the profile up under srv.mu and builds and stores a client only on a miss.
 */
#include "cmd/quillop-connectivity-sidecar/client_cache.h"

#include <mutex>

#include "cmd/quillop-connectivity-sidecar/trusted_hosts.h"

namespace sidecar {

base::Result<p2pcore::SessionTicket> disabledProvider::CreateSession(
    const base::ContextPtr&, const p2pcore::SessionRequest&) {
  return base::Error::make("session provider is disabled");
}

p2pcore::Config coreConfig(const server& srv, const p2pcore::ConnectionProfile& profile) {
  p2pcore::Config c;
  c.Sessions = std::make_shared<disabledProvider>();
  c.Profile = profile;
  c.TrustedGatewayHosts = {trustedGatewayHost()};
  c.TrustedICEHosts = {trustedICEHost()};
  // A zero or negative budget from `srv` falls back to eight seconds.
  c.DirectConnectTimeout = srv.directConnectTimeout > std::chrono::nanoseconds::zero()
                               ? srv.directConnectTimeout
                               : std::chrono::seconds(8);
  c.ConnectAttempts = 1;
  return c;
}

base::Result<std::shared_ptr<p2pcore::Client>> client(server& srv,
                                                      const p2pcore::ConnectionProfile& profile) {
  // The lock stays held across p2pcore::New, so two first connects of one profile build one
  // client.
  std::lock_guard lock(srv.mu);
  if (auto it = srv.clients.find(profile.str()); it != srv.clients.end()) return it->second;
  auto made = p2pcore::New(coreConfig(srv, profile));
  if (!made.ok()) return made.error();
  srv.clients.emplace(profile.str(), *made);
  return *made;
}

}  // namespace sidecar

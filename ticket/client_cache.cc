/*
 * Builds the core configuration for a profile and keeps one core client per profile string. The
 * cache creates each client under its lock, so two concurrent first connects of the same profile
 * create only one client.
 */
#include "ticket/client_cache.h"

#include "ticket/trusted_hosts.h"

namespace ticket {

base::Result<p2pcore::SessionTicket> DisabledProvider::createSession(
    const base::ContextPtr&, const p2pcore::SessionRequest&) {
  return base::Error::make("session provider is disabled");
}

p2pcore::Config coreConfig(std::chrono::nanoseconds directConnectTimeout,
                           const p2pcore::ConnectionProfile& profile) {
  p2pcore::Config c;
  c.sessions = std::make_shared<DisabledProvider>();
  c.profile = profile;
  c.trustedGatewayHosts = {trustedGatewayHost()};
  c.trustedIceHosts = {trustedIceHost()};
  // Zero or a negative budget falls back to 8 seconds; for example, 0ns gives 8s and 3s stays 3s.
  c.directConnectTimeout = directConnectTimeout > std::chrono::nanoseconds::zero()
                               ? directConnectTimeout
                               : std::chrono::seconds(8);
  c.connectAttempts = 1;
  return c;
}

base::Result<std::shared_ptr<p2pcore::Client>> ClientCache::client(
    const p2pcore::ConnectionProfile& profile) {
  // The lock is held while newClient runs. Lookups of other profiles wait, and no profile can get
  // two clients.
  std::lock_guard lock(mu_);
  if (auto it = clients_.find(profile.str()); it != clients_.end()) return it->second;
  auto made = p2pcore::newClient(coreConfig(directConnectTimeout_, profile));
  if (!made.ok()) return made.error();
  clients_.emplace(profile.str(), *made);
  return *made;
}

size_t ClientCache::size() const {
  std::lock_guard lock(mu_);
  return clients_.size();
}

}  // namespace ticket

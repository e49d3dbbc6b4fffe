// Which proxy, if any, carries a wss connection; and the interface that finds out from the
// platform's settings.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "signaling/no_proxy.h"

namespace signaling {

// An HTTP proxy reached over TCP ("http://") or over TLS ("https://") that opens CONNECT
// tunnels. Never print one: it may hold credentials.
struct ProxyServer {
  bool tls = false;
  std::string host;
  bool ipv6Literal = false;
  uint16_t port = 0;
  // Basic credentials from the URL's user information, sent only to the proxy.
  bool hasCredentials = false;
  std::string username;
  std::string password;
};

// The proxy for wss connections and the hosts that bypass it, read from the values of the
// HTTPS_PROXY and NO_PROXY variables. A proxy value without a scheme is taken as http://.
class ProxySettings {
 public:
  // An empty `httpsProxy` means no proxy. Errors are fixed sentences that never repeat the
  // value, which may hold credentials.
  static base::Result<ProxySettings> parse(std::string_view httpsProxy, std::string_view noProxy);

  // The proxy for a connection to host:port, or nullopt for a direct connection.
  std::optional<ProxyServer> proxyFor(std::string_view host, uint16_t port) const;

 private:
  std::optional<ProxyServer> proxy_;
  NoProxyList noProxy_;
};

class ProxyDiscovery {
 public:
  virtual ~ProxyDiscovery() = default;
  // The proxy for a wss connection to host:port: nullopt to go direct, or an error when
  // the platform names a proxy that cannot be used.
  virtual base::Result<std::optional<ProxyServer>> proxyFor(std::string_view host,
                                                            uint16_t port) const = 0;
};

// The platform's proxy settings. On every platform so far: the standard environment variables
// HTTPS_PROXY/https_proxy and NO_PROXY/no_proxy, read at each call.
std::shared_ptr<const ProxyDiscovery> systemProxyDiscovery();

}  // namespace signaling

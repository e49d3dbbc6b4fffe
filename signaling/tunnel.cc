/*
 * Writes the CONNECT request for a tunnel and judges the status the proxy sends back.
 */
#include "signaling/tunnel.h"

#include "base/base64.h"

namespace signaling {

std::string connectRequest(const std::string& authority, const ProxyServer& proxy) {
  // The Host header repeats the authority from the request line.
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.hasCredentials)
    req += "Proxy-Authorization: Basic " +
           base::base64::encode(proxy.username + ":" + proxy.password) + "\r\n";
  req += "\r\n";
  return req;
}

base::Error checkConnectStatus(unsigned status) {
  // Statuses 200 through 299 open the tunnel. A 407, for example, gives "status 407".
  if (status >= 200 && status < 300) return {};
  return base::Error::wrap("proxy refused the tunnel",
                           base::Error::make("status " + std::to_string(status)));
}

}  // namespace signaling

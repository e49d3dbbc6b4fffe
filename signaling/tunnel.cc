#include "signaling/tunnel.h"

#include <openssl/evp.h>

namespace signaling {
namespace {

std::string base64(const std::string& in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(in.data()),
                          static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

}  // namespace

std::string connectRequest(const std::string& authority, const ProxyServer& proxy) {
  std::string req = "CONNECT " + authority + " HTTP/1.1\r\nHost: " + authority + "\r\n";
  if (proxy.hasCredentials)
    req += "Proxy-Authorization: Basic " + base64(proxy.username + ":" + proxy.password) + "\r\n";
  req += "\r\n";
  return req;
}

base::Error checkConnectStatus(unsigned status) {
  if (status >= 200 && status < 300) return {};
  return base::Error::wrap("proxy refused the tunnel",
                           base::Error::make("status " + std::to_string(status)));
}

}  // namespace signaling

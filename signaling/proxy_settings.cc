/*
 * Turns the HTTPS_PROXY and NO_PROXY values into a ProxySettings, then picks the proxy for each
 * destination from them.
 */
#include "signaling/proxy.h"

#include "signaling/url.h"

namespace signaling {

base::Result<ProxySettings> ProxySettings::parse(std::string_view httpsProxy,
                                                 std::string_view noProxy) {
  ProxySettings settings;
  // The NO_PROXY list is parsed even without a proxy, and it cannot fail.
  settings.noProxy_ = NoProxyList::parse(noProxy);
  if (httpsProxy.empty()) return settings;

  // "proxy.example:3128" is an http proxy, as command-line tools read it.
  std::string text(httpsProxy);
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto url = parseUrl(text);
  if (!url.ok()) return base::Error::wrap("proxy url is invalid", url.error());
  if (url->scheme != "http" && url->scheme != "https")
    return base::Error::make("proxy url scheme is not supported");

  ProxyServer proxy;
  proxy.tls = url->scheme == "https";
  proxy.host = url->host;
  proxy.ipv6Literal = url->ipv6Literal;
  // Without a port in the URL, the default comes from the scheme: 443 for https and 80 for http.
  proxy.port = url->port.value_or(proxy.tls ? 443 : 80);
  proxy.hasCredentials = url->hasUserinfo;
  proxy.username = url->username;
  // Userinfo without a colon, as in "user@", gives an empty password.
  proxy.password = url->password.value_or("");
  settings.proxy_ = std::move(proxy);
  return settings;
}

std::optional<ProxyServer> ProxySettings::proxyFor(std::string_view host, uint16_t port) const {
  // NO_PROXY is consulted only when a proxy is set.
  if (!proxy_ || noProxy_.bypass(host, port)) return std::nullopt;
  return proxy_;
}

}  // namespace signaling

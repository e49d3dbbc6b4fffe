// Proxy URL, NO_PROXY list and wss URL parsing: no crash, no error text that repeats the
// input, and nothing parsed that could break a CONNECT or upgrade request.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "signaling/no_proxy.h"
#include "signaling/proxy.h"
#include "signaling/tunnel.h"
#include "signaling/url.h"

namespace {

// Only whole CRLF line ends, and a blank line at the end only.
bool wellFormedRequest(const std::string& req) {
  if (!req.ends_with("\r\n\r\n")) return false;
  for (size_t i = 0; i < req.size(); ++i) {
    auto c = static_cast<unsigned char>(req[i]);
    if (c == '\n' && (i == 0 || req[i - 1] != '\r')) return false;
    if (c == '\r' && (i + 1 == req.size() || req[i + 1] != '\n')) return false;
    if (c < 0x20 && c != '\r' && c != '\n') return false;
  }
  return req.find("\r\n\r\n") == req.size() - 4;
}

// Error texts are fixed sentences: a long input never shows up in one.
void checkError(const base::Error& err, std::string_view input) {
  if (input.size() > 120 && err.text().find(input) != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  // "proxy\nno_proxy": the same bytes feed both values and the hosts looked up.
  size_t nl = text.find('\n');
  std::string_view proxyText = text.substr(0, nl);
  std::string_view noProxyText = nl == std::string_view::npos ? "" : text.substr(nl + 1);

  auto settings = signaling::ProxySettings::parse(proxyText, noProxyText);
  if (!settings.ok()) {
    checkError(settings.error(), proxyText);
  } else {
    for (std::string_view host : {"gateway.quillop.test", "203.0.113.10", "2001:db8::1"}) {
      auto proxy = settings->proxyFor(host, 443);
      if (!proxy) continue;
      if (proxy->host.empty() || proxy->port == 0) std::abort();
      if (!wellFormedRequest(
              signaling::connectRequest(host == "2001:db8::1" ? "[::1]:443" : "h:443", *proxy)))
        std::abort();
    }
  }

  auto list = signaling::NoProxyList::parse(text);
  (void)list.bypass(proxyText, 443);
  (void)list.bypass(noProxyText, 8443);
  // A "*" entry covers every host.
  if (signaling::NoProxyList::parse(std::string(text) + ",*").bypass(proxyText, 443) != true)
    std::abort();

  auto url = signaling::parseUrl(text);
  if (!url.ok()) {
    checkError(url.error(), text);
    return 0;
  }
  if (url->host.empty() || (url->port && *url->port == 0) || url->target.empty() ||
      url->target[0] != '/')
    std::abort();
  // Host and target go into request lines as they stand.
  std::string authority = signaling::hostPort(url->host, url->ipv6Literal, url->port.value_or(443));
  std::string request = "GET " + url->target + " HTTP/1.1\r\nHost: " + authority + "\r\n\r\n";
  if (!wellFormedRequest(request) || url->target.find(' ') != std::string::npos) std::abort();
  signaling::ProxyServer proxy;
  proxy.hasCredentials = url->hasUserinfo;
  proxy.username = url->username;
  proxy.password = url->password.value_or("");
  if (!wellFormedRequest(signaling::connectRequest(authority, proxy))) std::abort();
  return 0;
}

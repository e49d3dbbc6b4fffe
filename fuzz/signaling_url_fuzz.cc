// The wss and proxy URL parsers on arbitrary text (an HTTPS_PROXY value is outside input).
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "signaling/proxy.h"
#include "signaling/url.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto url = signaling::parseUrl(text);
  if (url.ok()) {
    if (url->host.empty() || url->target.empty() || url->target[0] != '/') std::abort();
    if (url->port && *url->port == 0) std::abort();
    (void)signaling::hostPort(url->host, url->ipv6Literal, url->port.value_or(443));
  }
  auto settings = signaling::ProxySettings::parse(text, text);
  if (settings.ok()) (void)settings->proxyFor("gateway.quillop.test", 443);
  return 0;
}

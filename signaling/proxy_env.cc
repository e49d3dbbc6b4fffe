// Proxy discovery from environment variables: the one place that knows where the platform
// keeps its proxy settings. Windows and macOS system settings would come in beside it.
#include <cstdlib>

#include "signaling/proxy.h"

namespace signaling {
namespace {

// The first non-empty value among the names, in order.
std::string firstSet(std::initializer_list<const char*> names) {
  for (const char* name : names) {
    const char* value = std::getenv(name);
    if (value != nullptr && *value != '\0') return value;
  }
  return {};
}

class EnvironmentProxyDiscovery final : public ProxyDiscovery {
 public:
  base::Result<std::optional<ProxyServer>> proxyFor(std::string_view host,
                                                    uint16_t port) const override {
    auto settings = ProxySettings::parse(firstSet({"HTTPS_PROXY", "https_proxy"}),
                                         firstSet({"NO_PROXY", "no_proxy"}));
    if (!settings.ok()) return settings.error();
    return settings->proxyFor(host, port);
  }
};

}  // namespace

std::shared_ptr<const ProxyDiscovery> systemProxyDiscovery() {
  static const auto kDiscovery = std::make_shared<EnvironmentProxyDiscovery>();
  return kDiscovery;
}

}  // namespace signaling

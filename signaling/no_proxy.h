// The NO_PROXY list as command-line tools and Go programs read it: comma-separated entries,
// each a host name (matching itself and its subdomains), a domain with a leading "." or "*."
// (subdomains only), an IP address, a CIDR range, any of these but the range with an optional
// ":port", or a lone "*" that turns every proxy off. Malformed entries are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"

namespace signaling {

class NoProxyList {
 public:
  static NoProxyList parse(std::string_view text);

  // True when a connection to host:port goes direct. `host` is a name or an IP literal
  // (IPv6 without brackets). localhost and loopback addresses always go direct.
  bool bypass(std::string_view host, uint16_t port) const;

 private:
  struct AddressEntry {
    base::ip::Address address;
    std::optional<uint16_t> port;
  };
  struct DomainEntry {
    std::string suffix;       // always starts with "."
    bool matchesSelf = true;  // "example.com" matches itself; ".example.com" does not
    std::optional<uint16_t> port;
  };

  bool all_ = false;
  std::vector<AddressEntry> addresses_;
  std::vector<base::ip::Prefix> ranges_;
  std::vector<DomainEntry> domains_;
};

}  // namespace signaling

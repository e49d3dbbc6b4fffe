// Interface enumeration with getifaddrs.
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "rtc/ice/interfaces.h"

namespace rtc::ice {

namespace {

// Rejects addresses a peer could not reach us on. For IPv6 that also means link-local (fe80::/10),
// site-local (fec0::/10) and IPv4-mapped addresses, so only global IPv6 remains, while every other
// IPv4 address passes.
bool usable(const asio::ip::address& a) {
  if (a.is_loopback() || a.is_unspecified() || a.is_multicast()) return false;
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_link_local() || v6.is_site_local() || v6.is_v4_mapped()) return false;
  }
  return true;
}

class PosixInterfaces final : public InterfaceEnumerator {
 public:
  base::Result<std::vector<NetworkAddress>> enumerate() override {
    ifaddrs* list = nullptr;
    // On failure nothing was allocated, so there is no list to free, and errno still holds the
    // reason.
    if (getifaddrs(&list) != 0) {
      return base::Error::make(std::string("cannot list network interfaces: ") +
                               std::strerror(errno));
    }
    std::vector<NetworkAddress> out;
    for (ifaddrs* i = list; i != nullptr; i = i->ifa_next) {
      // Entries without an address, for example some tunnel interfaces, have a null ifa_addr and
      // must be skipped before sa_family is read.
      if (i->ifa_addr == nullptr || !(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) {
        continue;
      }
      asio::ip::address address;
      if (i->ifa_addr->sa_family == AF_INET) {
        sockaddr_in sa;
        // Copied rather than cast, since ifa_addr is only a generic sockaddr pointer; the address
        // bytes are already in network order, which is the order asio's bytes_type expects.
        std::memcpy(&sa, i->ifa_addr, sizeof sa);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sa.sin_addr, 4);
        address = asio::ip::address_v4(b);
      } else if (i->ifa_addr->sa_family == AF_INET6) {
        sockaddr_in6 sa;
        std::memcpy(&sa, i->ifa_addr, sizeof sa);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa.sin6_addr, 16);
        address = asio::ip::address_v6(b);
      } else {
        continue;
      }
      // An interface with several addresses yields one entry per usable address, each with the
      // same interface name.
      if (usable(address)) out.push_back({i->ifa_name, address});
    }
    // Frees the whole list only after the loop, since the names have been copied into std::string
    // by then.
    freeifaddrs(list);
    return out;
  }
};

}  // namespace

std::shared_ptr<InterfaceEnumerator> systemInterfaces() {
  return std::make_shared<PosixInterfaces>();
}

}  // namespace rtc::ice

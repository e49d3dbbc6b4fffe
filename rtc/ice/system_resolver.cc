// The system resolver through getaddrinfo.
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

#include "rtc/ice/resolver.h"

namespace rtc::ice {

namespace {

class SystemResolver final : public Resolver {
 public:
  // Asks getaddrinfo for datagram entries of either family. IPv4 and IPv6 results are copied byte
  // by byte into asio addresses, keeping the IPv6 scope id; other families are skipped and
  // duplicates are kept.
  base::Result<std::vector<asio::ip::address>> resolve(const std::string& host,
                                                       uint16_t port) override {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    std::string service = std::to_string(port);
    int rc = getaddrinfo(host.c_str(), service.c_str(), &hints, &list);
    if (rc != 0) {
      // On failure no list was allocated, so there is nothing to free.
      return base::Error::make(std::string("cannot resolve host: ") + gai_strerror(rc));
    }
    std::vector<asio::ip::address> out;
    for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
      if (ai->ai_family == AF_INET) {
        sockaddr_in sa;
        std::memcpy(&sa, ai->ai_addr, sizeof sa);
        asio::ip::address_v4::bytes_type b;
        std::memcpy(b.data(), &sa.sin_addr, 4);
        out.emplace_back(asio::ip::address_v4(b));
      } else if (ai->ai_family == AF_INET6) {
        sockaddr_in6 sa;
        std::memcpy(&sa, ai->ai_addr, sizeof sa);
        asio::ip::address_v6::bytes_type b;
        std::memcpy(b.data(), &sa.sin6_addr, 16);
        out.emplace_back(asio::ip::address_v6(b, sa.sin6_scope_id));
      }
    }
    // The list is freed before the empty check, so both returns release it.
    freeaddrinfo(list);
    // Reached when every entry had a family other than IPv4 or IPv6.
    if (out.empty()) return base::Error::make("cannot resolve host: no address");
    return out;
  }
};

}  // namespace

// Each call returns a new resolver object.
std::shared_ptr<Resolver> systemResolver() {
  return std::make_shared<SystemResolver>();
}

}  // namespace rtc::ice

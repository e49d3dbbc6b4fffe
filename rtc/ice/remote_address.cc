#include "rtc/ice/remote_address.h"

namespace rtc::ice {

namespace {

// IPv4-mapped IPv6 addresses reach the IPv4 address through a dual-stack socket.
asio::ip::address unmapped(const asio::ip::address& ip) {
  if (ip.is_v6() && ip.to_v6().is_v4_mapped()) {
    return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
  }
  return ip;
}

}  // namespace

bool usableRemoteAddress(const asio::ip::address& address, uint16_t port) {
  if (port == 0) return false;
  const asio::ip::address ip = unmapped(address);
  if (ip.is_multicast()) return false;
  if (ip.is_v4()) {
    const auto b = ip.to_v4().to_bytes();
    // "This network" (0.0.0.0/8) and the limited broadcast.
    return b[0] != 0 && ip.to_v4() != asio::ip::address_v4::broadcast();
  }
  return !ip.is_unspecified();
}

bool isLoopbackAddress(const asio::ip::address& address) {
  return unmapped(address).is_loopback();
}

}  // namespace rtc::ice

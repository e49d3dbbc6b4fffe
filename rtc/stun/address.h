// An IP address and port: where a STUN or ICE packet comes from or goes to.
#pragma once

#include <boost/asio/ip/address.hpp>
#include <compare>
#include <cstdint>
#include <string>

namespace rtc::stun {

namespace asio = boost::asio;

struct TransportAddress {
  asio::ip::address ip;
  uint16_t port = 0;

  bool isV4() const { return ip.is_v4(); }
  // "1.2.3.4:5" or "[::1]:5".
  std::string toString() const;

  friend bool operator==(const TransportAddress& a, const TransportAddress& b) {
    return a.port == b.port && a.ip == b.ip;
  }
  friend bool operator<(const TransportAddress& a, const TransportAddress& b) {
    if (a.ip != b.ip) return a.ip < b.ip;
    return a.port < b.port;
  }
};

// The same address family (IPv4 with IPv4, IPv6 with IPv6).
inline bool sameFamily(const TransportAddress& a, const TransportAddress& b) {
  return a.ip.is_v4() == b.ip.is_v4();
}

}  // namespace rtc::stun

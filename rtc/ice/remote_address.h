// Which addresses of the peer's candidates checks may go to. The peer chooses them, so a
// hostile one could aim our retransmitted checks, and the bytes it chose for them, at
// services of this host or at every host of a network. Private and link-local addresses
// stay usable: direct paths on a LAN need them.
#pragma once

#include <cstdint>

#include "rtc/ice/types.h"

namespace rtc::ice {

// False for port 0, unspecified addresses (0.0.0.0/8, ::), multicast (224.0.0.0/4,
// ff00::/8) and the limited broadcast, also in their IPv4-mapped IPv6 forms.
bool usableRemoteAddress(const asio::ip::address& ip, uint16_t port);

// Loopback (127.0.0.0/8, ::1, and 127.0.0.0/8 mapped into IPv6). A remote candidate there
// is only paired with a local candidate that is on loopback itself, which the system's
// interfaces never give: only an owner that asks for loopback (tests) connects there.
bool isLoopbackAddress(const asio::ip::address& ip);

}  // namespace rtc::ice

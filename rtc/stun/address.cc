/*
 * Formats a TransportAddress, bracketing IPv6 hosts so the port's colon stays unambiguous.
 */
#include "rtc/stun/address.h"

namespace rtc::stun {

std::string TransportAddress::toString() const {
  std::string host = ip.to_string();
  if (ip.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(port);
}

}  // namespace rtc::stun

/*
 * Maps connection states and TURN transports to their lower-case names.
 */
#include "rtc/ice/types.h"

namespace rtc::ice {

std::string_view toString(ConnectionState state) {
  switch (state) {
    case ConnectionState::kNew:
      return "new";
    case ConnectionState::kChecking:
      return "checking";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kDisconnected:
      return "disconnected";
    case ConnectionState::kFailed:
      return "failed";
    case ConnectionState::kClosed:
      return "closed";
  }
  // Reached only for a value outside the enumerators, which then reads as the first one; the same
  // holds for "udp" below.
  return "new";
}

std::string_view toString(TurnTransport transport) {
  switch (transport) {
    case TurnTransport::kUdp:
      return "udp";
    case TurnTransport::kTcp:
      return "tcp";
    case TurnTransport::kTls:
      return "tls";
  }
  return "udp";
}

}  // namespace rtc::ice

/*
 * Maps each TransportState to a lowercase name.
 */
#include "rtc/transport.h"

namespace rtc {

const char* toString(TransportState state) {
  switch (state) {
    case TransportState::kNew:
      return "new";
    case TransportState::kConnecting:
      return "connecting";
    case TransportState::kConnected:
      return "connected";
    case TransportState::kClosed:
      return "closed";
    case TransportState::kFailed:
      return "failed";
  }
  // Reached only for a value cast outside the enumerators; it reads as "new".
  return "new";
}

}  // namespace rtc

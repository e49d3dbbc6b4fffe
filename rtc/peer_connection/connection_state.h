// The peer connection's state from its transports' states (W3C RTCPeerConnectionState):
// failed if any failed, then disconnected, then connecting while anything is under way,
// connected once ICE and DTLS both are.
#pragma once

#include "rtc/ice/types.h"
#include "rtc/peer_connection/types.h"
#include "rtc/transport.h"

namespace rtc {

PeerConnectionState deriveConnectionState(bool closed, ice::ConnectionState ice,
                                          TransportState dtls);

}  // namespace rtc

#include "rtc/peer_connection/connection_state.h"

namespace rtc {

PeerConnectionState deriveConnectionState(bool closed, ice::ConnectionState ice,
                                          TransportState dtls) {
  using I = ice::ConnectionState;
  using D = TransportState;
  if (closed) return PeerConnectionState::kClosed;
  if (ice == I::kFailed || dtls == D::kFailed) return PeerConnectionState::kFailed;
  if (ice == I::kDisconnected) return PeerConnectionState::kDisconnected;
  if (ice == I::kClosed) return PeerConnectionState::kClosed;
  if (ice == I::kNew && dtls == D::kNew) return PeerConnectionState::kNew;
  // A DTLS transport the remote closed keeps the connection up until ICE says otherwise.
  if (ice == I::kConnected && (dtls == D::kConnected || dtls == D::kClosed)) {
    return PeerConnectionState::kConnected;
  }
  return PeerConnectionState::kConnecting;
}

}  // namespace rtc

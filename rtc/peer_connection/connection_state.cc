#include "rtc/peer_connection/connection_state.h"

namespace rtc {

PeerConnectionState deriveConnectionState(bool closed, ice::ConnectionState ice, dtls::State dtls) {
  using I = ice::ConnectionState;
  using D = dtls::State;
  if (closed) return PeerConnectionState::kClosed;
  if (ice == I::kFailed || dtls == D::Failed) return PeerConnectionState::kFailed;
  if (ice == I::kDisconnected) return PeerConnectionState::kDisconnected;
  if (ice == I::kClosed) return PeerConnectionState::kClosed;
  if (ice == I::kNew && dtls == D::New) return PeerConnectionState::kNew;
  // A DTLS transport the remote closed keeps the connection up until ICE says otherwise.
  if (ice == I::kConnected && (dtls == D::Connected || dtls == D::Closed)) {
    return PeerConnectionState::kConnected;
  }
  return PeerConnectionState::kConnecting;
}

}  // namespace rtc

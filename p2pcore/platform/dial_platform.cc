/*
 * Builds the default DialPlatform. newPeer creates the rtc peer connection through
 * newPeerConnection and wraps it in RtcPeerAdapter. openSignaling dials the signaling WebSocket
 * and wraps it in WebSocketAdapter. Either hook returns the dial error unchanged.
 */
#include "p2pcore/platform/dial_platform.h"

#include <utility>

#include "p2pcore/platform/restricted_ice_net.h"
#include "p2pcore/platform/rtc_peer.h"
#include "p2pcore/platform/websocket_socket.h"
#include "rtc/datachannel/callback_executor.h"
#include "signaling/websocket.h"

namespace p2pcore {

DialPlatform stackDialPlatform() {
  DialPlatform platform;
  platform.newPeer =
      [](const std::vector<IceServer>& iceServers,
         const RtcConfiguration& configuration) -> base::Result<std::shared_ptr<PeerConnection>> {
    auto peer = newPeerConnection(iceServers, configuration);
    if (!peer.ok()) return peer.error();
    // The unique_ptr from newPeerConnection is moved into a shared_ptr, which the adapter holds.
    return std::shared_ptr<PeerConnection>(
        std::make_shared<RtcPeerAdapter>(std::shared_ptr<rtc::PeerConnection>(std::move(*peer))));
  };
  platform.openSignaling = [](const base::ContextPtr& ctx, std::string_view url,
                              const std::vector<std::string>& subprotocols)
      -> base::Result<std::shared_ptr<SignalingSocket>> {
    auto socket = signaling::WebSocket::dial(ctx, url, subprotocols);
    if (!socket.ok()) return socket.error();
    return std::shared_ptr<SignalingSocket>(std::make_shared<WebSocketAdapter>(std::move(*socket)));
  };
  return platform;
}

// Forwards to the rtc callback executor's wait across all of its threads.
bool waitForStackThreads(std::chrono::milliseconds timeout) {
  return rtc::CallbackExecutor::waitForAllThreads(timeout);
}

}  // namespace p2pcore

#include <memory>
#include <string>
#include <vector>

#include "p2pcore/client.h"
#include "p2pcore/errors.h"
#include "p2pcore/policy/ice_config.h"
#include "p2pcore/policy/ticket_validation.h"
#include "p2pcore/session/establish.h"
#include "p2pcore/session/session.h"

namespace p2pcore {

// Builds the parts (peer connection, checked signaling socket), then hands the session to its
// establishment. Before the session exists each failure closes what it made itself.
base::Result<SessionPtr> Client::dial(const base::ContextPtr& ctx, const SessionRequest& request,
                                      const SessionTicket& ticket) {
  if (base::Error e = validateTicket(request, ticket, config_, clock_)) return e;
  auto rtc = rtcConfiguration(ticket);
  if (!rtc.ok()) return rtc.error();

  auto peer = dialPlatform_.newPeer(ticket.iceServers, *rtc);
  if (!peer.ok()) {
    logStageFailure("peer_connection_init");
    return makeError(kSdkSignalingFailed, peer.error());
  }

  // The token travels only here, as the second subprotocol.
  const std::vector<std::string> subprotocols = {
      std::string(kSignalingSubprotocol),
      std::string(kTokenSubprotocolPrefix) + ticket.connectToken};
  auto socket = dialPlatform_.openSignaling(ctx, ticket.signalingUrl, subprotocols);
  if (!socket.ok()) {
    logStageFailure("websocket_handshake");
    (void)(*peer)->close();
    // The client's own error may name the gateway's answer; the caller only learns it failed.
    return makeError(kSdkSignalingFailed, "WebSocket signaling handshake failed");
  }
  if ((*socket)->selectedSubprotocol() != kSignalingSubprotocol) {
    (void)(*socket)->close(kClosePolicyViolation, "signaling protocol not selected");
    (void)(*peer)->close();
    return makeError(kSdkProtocolViolation, "Gateway selected an invalid signaling subprotocol");
  }
  (*socket)->setReadLimit(kMaxSignalMessage);

  auto session = std::make_shared<Session>(ticket, config_, *peer, *socket);
  if (base::Error e = session->establish(ctx, ticket, clock_)) return e;
  return session;
}

}  // namespace p2pcore

/*
 * Adapts the signaling WebSocket client to the core's SignalingSocket interface by forwarding each
 * call to the owned socket.
 */
#include "p2pcore/platform/websocket_socket.h"

#include <utility>

namespace p2pcore {

WebSocketAdapter::WebSocketAdapter(std::unique_ptr<signaling::WebSocket> socket)
    : socket_(std::move(socket)) {}

base::Result<std::string> WebSocketAdapter::read(const base::ContextPtr& ctx) {
  auto message = socket_->read(ctx);
  if (!message.ok()) return message.error();
  // Only the message's bytes are returned, and a read error passes through unchanged.
  return std::move(message->bytes);
}

base::Error WebSocketAdapter::writeText(const base::ContextPtr& ctx, std::string_view message) {
  return socket_->writeText(ctx, message);
}

base::Error WebSocketAdapter::close(uint16_t code, std::string_view reason) {
  socket_->close(code, reason);
  // Whatever the socket's close does is not reported; this always returns no error.
  return {};
}

std::string WebSocketAdapter::selectedSubprotocol() const {
  return socket_->selectedSubprotocol();
}

void WebSocketAdapter::setReadLimit(uint64_t bytes) {
  socket_->setReadLimit(bytes);
}

}  // namespace p2pcore

// The session's SignalingSocket on the signaling WebSocket client.
#pragma once

#include <memory>

#include "p2pcore/platform/interfaces.h"
#include "signaling/websocket.h"

namespace p2pcore {

// Owns the signaling socket exclusively and forwards each SignalingSocket call to it, so the
// socket is destroyed together with the adapter.
class WebSocketAdapter final : public SignalingSocket {
 public:
  explicit WebSocketAdapter(std::unique_ptr<signaling::WebSocket> socket);

  base::Result<std::string> read(const base::ContextPtr& ctx) override;
  base::Error writeText(const base::ContextPtr& ctx, std::string_view message) override;
  base::Error close(uint16_t code, std::string_view reason) override;
  std::string selectedSubprotocol() const override;
  void setReadLimit(uint64_t bytes) override;

 private:
  // Const and unique, so the adapter can never be given another socket and is neither copyable nor
  // movable.
  const std::unique_ptr<signaling::WebSocket> socket_;
};

}  // namespace p2pcore

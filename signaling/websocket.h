// The signaling WebSocket: a blocking wss client whose every wait is bounded by a
// base::Context. One thread (the reader) reads while others write, serialised by their own
// lock, and any thread may close. The connection runs on a network thread of its own.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "signaling/message.h"
#include "signaling/proxy.h"

namespace signaling {

struct DialOptions {
  // Where the proxy settings come from; the platform's (systemProxyDiscovery) when null.
  std::shared_ptr<const ProxyDiscovery> proxies;
  // Limit for each TLS handshake (to the gateway, and to an https:// proxy).
  std::chrono::milliseconds tlsHandshakeTimeout{10000};
};

// Close statuses the core sends.
inline constexpr uint16_t kCloseNormal = 1000;
inline constexpr uint16_t kClosePolicyViolation = 1008;

class WebSocket {
 public:
  // Opens a wss URL: resolve, connect (through a CONNECT proxy when the platform's settings
  // name one for this host), TLS with the gateway's name verified, then the HTTP/1.1 upgrade
  // offering `subprotocols` in one Sec-WebSocket-Protocol header. Redirects and every other
  // non-101 answer fail. When `ctx` ends first the attempt stops at once and its socket is
  // released. Error texts never hold a subprotocol or proxy credentials.
  static base::Result<std::unique_ptr<WebSocket>> dial(const base::ContextPtr& ctx,
                                                       std::string_view url,
                                                       const std::vector<std::string>& subprotocols,
                                                       const DialOptions& options = {});

  ~WebSocket();
  WebSocket(const WebSocket&) = delete;
  WebSocket& operator=(const WebSocket&) = delete;

  // The server's choice, "" when it named none.
  const std::string& selectedSubprotocol() const;

  // Largest message read() accepts (16 MiB until set); a longer one ends the read with an
  // error and closes the connection with 1009. Set it before the first read.
  void setReadLimit(uint64_t bytes);

  // The next message. When `ctx` ends first, returns its error and leaves the connection as
  // it was: the message still arrives at the next read. Once the connection has ended, every
  // read returns the error that ended it.
  base::Result<Message> read(const base::ContextPtr& ctx);

  // Sends one text message. When `ctx` ends mid-write the connection is dropped, since a part
  // of the frame may be out. Calls must not overlap (the caller serialises them).
  base::Error writeText(const base::ContextPtr& ctx, std::string_view text);

  // The closing handshake with `code` and `reason`, for at most a second; the first call
  // does it, later ones and a close after the connection has ended return at once.
  void close(uint16_t code, std::string_view reason);

  // From now on every close() in this process sends its close frame and lets the connection
  // go without waiting for the server's answer: a process that is ending must not wait a
  // grace period for each gateway that never answers.
  static void skipClosingHandshakes();

 private:
  struct Core;
  explicit WebSocket(std::unique_ptr<Core> core);
  std::unique_ptr<Core> core_;
};

}  // namespace signaling

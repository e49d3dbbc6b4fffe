// One WebSocket connection driven on its io_context's thread: dial (resolve, connect, proxy
// tunnel, TLS, upgrade), then reads, writes and close. Every member is called on that thread
// only, and every callback runs there. WebSocket bridges it to blocking calls.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.h"
#include "signaling/message.h"
#include "signaling/proxy.h"

namespace signaling::detail {

struct DialPlan {
  std::string host;  // the gateway: a name, or an address (IPv6 without brackets)
  bool hostIsAddress = false;
  bool ipv6Literal = false;
  uint16_t port = 443;
  std::string hostHeader;  // Host of the upgrade request
  std::string target;      // path and query
  std::vector<std::string> subprotocols;
  std::optional<ProxyServer> proxy;
  std::chrono::steady_clock::duration tlsHandshakeTimeout = std::chrono::seconds(10);
  std::shared_ptr<boost::asio::ssl::context> tls;
};

class Link {
 public:
  using Done = std::function<void(base::Error)>;

  virtual ~Link() = default;

  // Calls `done` once with an error, or with no error and the selected subprotocol ("" for
  // none).
  virtual void dial(std::function<void(base::Error, std::string)> done) = 0;
  virtual void setReadLimit(uint64_t bytes) = 0;
  // One message at a time: at most one read is outstanding.
  virtual void read(std::function<void(base::Result<Message>)> done) = 0;
  // One write at a time; `text` stays alive until `done`.
  virtual void writeText(std::shared_ptr<const std::string> text, Done done) = 0;
  // The closing handshake, cut short after `grace`. `done` runs at once when the
  // connection has already ended.
  virtual void close(uint16_t code, std::string reason, std::chrono::steady_clock::duration grace,
                     std::function<void()> done) = 0;
  // Closes the socket: every pending operation ends now.
  virtual void abort() = 0;
};

std::shared_ptr<Link> makeLink(boost::asio::io_context& ioc, DialPlan plan);

}  // namespace signaling::detail

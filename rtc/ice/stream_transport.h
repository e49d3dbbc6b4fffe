// A TCP or TLS connection to a TURN server on the agent's network thread. TLS is 1.2 or
// later, with SNI and the certificate checked against the server's name (or IP address)
// and OpenSSL's default trust store; a failed check fails the connection, which never
// falls back to plain TCP. Incoming bytes are split into STUN and ChannelData frames.
#pragma once

#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/result.h"
#include "rtc/ice/types.h"
#include "rtc/stun/stream_framer.h"

namespace rtc::ice {

class TlsClientContext;

class StreamTransport : public std::enable_shared_from_this<StreamTransport> {
 public:
  struct Handlers {
    std::function<void(base::Error)> onConnected;  // empty Error on success
    std::function<void(std::span<const uint8_t> frame)> onFrame;
    std::function<void()> onClosed;  // after a successful connect only
  };

  // `tls` with the name to verify when the connection is TLS.
  static std::shared_ptr<StreamTransport> create(asio::io_context& io,
                                                 const TransportAddress& server,
                                                 std::shared_ptr<TlsClientContext> tls,
                                                 std::string serverName);
  ~StreamTransport();

  void connect(Handlers handlers, Duration timeout);
  void write(std::span<const uint8_t> bytes);
  // Closes once queued writes have gone out and the server has closed its side (or after a
  // short grace period).
  void closeAfterFlush();
  void close();

 private:
  struct Impl;
  explicit StreamTransport(std::unique_ptr<Impl> impl);
  void fail(base::Error error);
  void handshake();
  // Connected (and through the TLS handshake): reports it and starts reading and writing.
  void established();
  void readNext();
  void writeNext();
  // Everything queued has gone out while closing: ends our direction only.
  void endWriting();

  std::unique_ptr<Impl> impl_;
};

// The client TLS settings shared by TLS connections.
class TlsClientContext {
 public:
  using Shared = base::Result<std::shared_ptr<TlsClientContext>>;
  // Reads OpenSSL's default trust store (honouring SSL_CERT_FILE and SSL_CERT_DIR).
  static Shared create();
  // The process's context, made once on a thread of its own, since reading the trust
  // store would hold up a network thread: `done` (may be empty) runs there when it is
  // made, or at once when it already is.
  static void shared(std::function<void(Shared)> done);
  ~TlsClientContext();
  struct Impl;
  Impl& impl() { return *impl_; }

 private:
  TlsClientContext();
  std::unique_ptr<Impl> impl_;
};

}  // namespace rtc::ice

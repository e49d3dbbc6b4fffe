/*
 * Holds a client TLS context and a TCP or TLS connection to a TURN server, both driven by asio
 * handlers. connect starts a timeout and the TCP connect, handshake adds TLS with the server name
 * checked, and established reports success and starts one read loop and one write loop. Every
 * handler holds a shared_ptr to the transport and returns at once once closed is set, so close can
 * be called from anywhere, including inside a handler. TlsClientContext::shared builds one
 * process-wide context on a detached thread and hands it to every caller that waited for it.
 */
#include "rtc/ice/stream_transport.h"

#include <openssl/ssl.h>

#include <array>
#include <boost/asio/buffer.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <mutex>
#include <optional>
#include <thread>

#include "base/tls_verify.h"
#include "rtc/ice/waiters.h"

namespace rtc::ice {

namespace ssl = boost::asio::ssl;
using Tcp = asio::ip::tcp;

struct TlsClientContext::Impl {
  ssl::context ctx{ssl::context::tls_client};
};

TlsClientContext::TlsClientContext() : impl_(std::make_unique<Impl>()) {}
TlsClientContext::~TlsClientContext() = default;

base::Result<std::shared_ptr<TlsClientContext>> TlsClientContext::create() {
  std::shared_ptr<TlsClientContext> c(new TlsClientContext());
  auto& ctx = c->impl_->ctx;
  boost::system::error_code ec;
  // OpenSSL's default paths, which honour SSL_CERT_FILE and SSL_CERT_DIR.
  ctx.set_default_verify_paths(ec);
  if (ec) return base::Error::make("cannot load trusted certificates: " + ec.message());
  ctx.set_verify_mode(ssl::verify_peer, ec);
  // Sets the minimum protocol through OpenSSL directly on the native handle; a failure is reported
  // as an error.
  if (SSL_CTX_set_min_proto_version(ctx.native_handle(), TLS1_2_VERSION) != 1) {
    return base::Error::make("cannot require TLS 1.2");
  }
  return c;
}

namespace {

struct SharedContext {
  std::mutex mu;
  bool started = false;
  std::optional<TlsClientContext::Shared> made;
  std::vector<std::function<void(TlsClientContext::Shared)>> waiters;
};

SharedContext& sharedContext() {
  // The detached loader thread captures this object by reference, so it is never destroyed.
  static auto* s = new SharedContext();  // never destroyed: the loader may outlive exit
  return *s;
}

}  // namespace

void TlsClientContext::shared(std::function<void(Shared)> done) {
  SharedContext& s = sharedContext();
  std::unique_lock lock(s.mu);
  // Once made, every later caller gets the same result at once, on its own thread. This includes a
  // failed one, which is stored like a success.
  if (s.made) {
    Shared made = *s.made;
    lock.unlock();
    if (done) done(std::move(made));
    return;
  }
  if (done) s.waiters.push_back(std::move(done));
  // Only the first caller starts the loader; the others just wait in waiters.
  if (s.started) return;
  s.started = true;
  try {
    std::thread([&s] {
      Shared made = base::Error::make("cannot load trusted certificates");
      try {
        made = create();
      } catch (...) {
      }
      std::vector<std::function<void(Shared)>> waiters;
      {
        std::lock_guard lock(s.mu);
        // The result is stored before the waiters are taken, so a caller arriving after this point
        // reads made instead of joining a list that will never be answered.
        s.made = made;
        waiters.swap(s.waiters);
      }
      answerEach(waiters, made);
    }).detach();
  } catch (...) {
    // No thread now: these callers fail, a later one tries again.
    s.started = false;
    std::vector<std::function<void(Shared)>> waiters;
    waiters.swap(s.waiters);
    lock.unlock();
    answerEach(waiters, base::Error::make("cannot load trusted certificates"));
  }
}

struct StreamTransport::Impl {
  Impl(asio::io_context& io, const TransportAddress& server,
       std::shared_ptr<TlsClientContext> tlsContext, std::string name)
      : server(server), tlsContext(std::move(tlsContext)), serverName(std::move(name)), timer(io) {
    // The presence of a TLS context alone decides between a TLS stream and a plain socket;
    // socket() gives the TCP layer in both cases.
    if (this->tlsContext) {
      tls = std::make_unique<ssl::stream<Tcp::socket>>(io, this->tlsContext->impl().ctx);
    } else {
      plain = std::make_unique<Tcp::socket>(io);
    }
  }
  Tcp::socket& socket() { return tls ? tls->next_layer() : *plain; }

  TransportAddress server;
  std::shared_ptr<TlsClientContext> tlsContext;
  std::string serverName;
  std::unique_ptr<Tcp::socket> plain;
  std::unique_ptr<ssl::stream<Tcp::socket>> tls;
  asio::steady_timer timer;
  // Shared so that a handler running while the connection closes stays alive.
  std::shared_ptr<const Handlers> handlers = std::make_shared<Handlers>();
  bool connected = false;
  bool closed = false;
  bool closing = false;
  bool writing = false;
  std::deque<std::vector<uint8_t>> queue;
  std::array<uint8_t, 16384> buffer{};
  stun::StreamFramer framer;
};

StreamTransport::StreamTransport(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
StreamTransport::~StreamTransport() = default;

std::shared_ptr<StreamTransport> StreamTransport::create(asio::io_context& io,
                                                         const TransportAddress& server,
                                                         std::shared_ptr<TlsClientContext> tls,
                                                         std::string serverName) {
  return std::shared_ptr<StreamTransport>(new StreamTransport(
      std::make_unique<Impl>(io, server, std::move(tls), std::move(serverName))));
}

void StreamTransport::connect(Handlers handlers, Duration timeout) {
  impl_->handlers = std::make_shared<const Handlers>(std::move(handlers));
  impl_->timer.expires_after(timeout);
  // Fires only if the connection is still not established when the timer expires. established and
  // close cancel the timer, which delivers an error code and so skips fail.
  impl_->timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec && !self->impl_->connected) {
      self->fail(base::Error::make("TURN server connection timed out"));
    }
  });
  impl_->socket().async_connect(
      Tcp::endpoint(impl_->server.ip, impl_->server.port),
      [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->impl_->closed) return;
        if (ec) {
          self->fail(base::Error::make("cannot connect to TURN server: " + ec.message()));
          return;
        }
        boost::system::error_code ignored;
        // Turns off Nagle's algorithm; a failure here is ignored and does not fail the connection.
        self->impl_->socket().set_option(Tcp::no_delay(true), ignored);
        if (self->impl_->tls) {
          self->handshake();
        } else {
          self->established();
        }
      });
}

void StreamTransport::handshake() {
  const std::string& name = impl_->serverName;
  boost::system::error_code ec;
  // Only tells whether the name is an IP address literal, which expectPeerName then uses to choose
  // how the name is checked.
  asio::ip::make_address(name, ec);
  if (!base::tls::expectPeerName(impl_->tls->native_handle(), name, !ec)) {
    fail(base::Error::make("cannot set the TURN server name for verification"));
    return;
  }
  impl_->tls->async_handshake(
      ssl::stream_base::client, [self = shared_from_this()](const boost::system::error_code& ec) {
        if (self->impl_->closed) return;
        if (ec) {
          auto why = base::tls::verifyFailure(self->impl_->tls->native_handle());
          // Reports the certificate verification reason when OpenSSL has one, and otherwise the
          // handshake error itself.
          self->fail(base::Error::make("TLS handshake with TURN server failed: " +
                                       why.value_or(ec.message())));
          return;
        }
        self->established();
      });
}

void StreamTransport::established() {
  impl_->connected = true;
  impl_->timer.cancel();
  auto h = impl_->handlers;
  // Called with a default Error, which means success. The handlers are copied first so they
  // survive if the callback closes the transport.
  if (h->onConnected) h->onConnected({});
  readNext();
  // Sends any bytes written before the connection was up.
  writeNext();
}

void StreamTransport::readNext() {
  auto handler = [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
    auto& d = *self->impl_;
    if (d.closed) return;
    if (ec) {
      self->fail(base::Error::make("TURN server connection closed"));
      return;
    }
    // Bytes are appended to the framer, so a frame split across reads is put together, and one
    // read may also hold several frames.
    d.framer.append(std::span<const uint8_t>(d.buffer.data(), n));
    for (;;) {
      auto frame = d.framer.next();
      if (!frame.ok()) {
        self->fail(frame.error());
        return;
      }
      // A null frame means the framer needs more bytes, so reading continues.
      if (!frame->has_value()) break;
      auto h = d.handlers;
      if (h->onFrame) h->onFrame(**frame);
      // The frame handler may have closed the transport; in that case reading stops here.
      if (d.closed) return;
    }
    self->readNext();
  };
  if (impl_->tls) {
    impl_->tls->async_read_some(asio::buffer(impl_->buffer), std::move(handler));
  } else {
    impl_->plain->async_read_some(asio::buffer(impl_->buffer), std::move(handler));
  }
}

void StreamTransport::write(std::span<const uint8_t> bytes) {
  if (impl_->closed || impl_->closing) return;
  // The bytes are copied, so the caller's span may go away once write returns.
  impl_->queue.emplace_back(bytes.begin(), bytes.end());
  writeNext();
}

void StreamTransport::writeNext() {
  auto& d = *impl_;
  // Only one async_write runs at a time, and writes issued before the connection is up wait here
  // in the queue.
  if (!d.connected || d.writing || d.closed) return;
  if (d.queue.empty()) {
    if (d.closing) endWriting();
    return;
  }
  d.writing = true;
  auto handler = [self = shared_from_this()](const boost::system::error_code& ec, size_t) {
    auto& d = *self->impl_;
    d.writing = false;
    if (d.closed) return;
    if (ec) {
      self->fail(base::Error::make("TURN server connection closed"));
      return;
    }
    // The buffer is popped only after its write completes, since async_write reads from it until
    // then.
    d.queue.pop_front();
    self->writeNext();
  };
  if (d.tls) {
    asio::async_write(*d.tls, asio::buffer(d.queue.front()), std::move(handler));
  } else {
    asio::async_write(*d.plain, asio::buffer(d.queue.front()), std::move(handler));
  }
}

void StreamTransport::closeAfterFlush() {
  auto& d = *impl_;
  if (d.closed) return;
  d.closing = true;
  // Clearing the handlers means that when the read loop ends and calls fail, nobody is told.
  d.handlers = std::make_shared<const Handlers>();
  if (!d.connected) {
    close();
    return;
  }
  // If the server never closes its side, the grace period closes the connection anyway.
  d.timer.expires_after(std::chrono::seconds(2));
  d.timer.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
    if (!ec) self->close();
  });
  // With nothing in flight, the FIN goes out now. Otherwise writeNext sends it when the queue
  // drains.
  if (!d.writing && d.queue.empty()) endWriting();
}

void StreamTransport::endWriting() {
  // Closing a socket with unread bytes in it sends a reset, which can take our last
  // writes with it while they are still queued. So send the FIN after them and close
  // when the server closes its side; the read loop ends on that end of stream.
  boost::system::error_code ignored;
  impl_->socket().shutdown(Tcp::socket::shutdown_send, ignored);
}

void StreamTransport::fail(base::Error error) {
  auto& d = *impl_;
  if (d.closed) return;
  bool wasConnected = d.connected;
  // The handlers are captured before close replaces them, so the error can still be reported:
  // through onConnected if the connection never came up, and through onClosed otherwise.
  auto handlers = d.handlers;
  close();
  if (!wasConnected) {
    if (handlers->onConnected) handlers->onConnected(std::move(error));
  } else if (handlers->onClosed) {
    handlers->onClosed();
  }
}

void StreamTransport::close() {
  auto& d = *impl_;
  if (d.closed) return;
  // Set first, so every pending handler that asio aborts after the socket closes returns without
  // doing anything.
  d.closed = true;
  // Replacing the handlers drops the owner's callbacks, so nothing reaches the owner after close.
  d.handlers = std::make_shared<const Handlers>();
  d.queue.clear();
  boost::system::error_code ec;
  d.timer.cancel();
  d.socket().shutdown(Tcp::socket::shutdown_both, ec);
  d.socket().close(ec);
}

}  // namespace rtc::ice

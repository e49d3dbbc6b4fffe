// The connection behind Link, one template for both ways to the gateway. Each instantiation
// lives in its own file (link_direct.cc, link_tls_proxy.cc): Beast over TLS is heavy to build.
#pragma once

#include "signaling/link.h"

#include <openssl/crypto.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "signaling/subprotocol.h"
#include "signaling/tls.h"
#include "signaling/tunnel.h"
#include "signaling/url.h"

namespace signaling::detail::connection {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

// Beast's own default message limit.
constexpr uint64_t kDefaultReadLimit = 16 * 1024 * 1024;
// How long the closing handshake after an oversized message may take.
constexpr auto kLimitCloseGrace = std::chrono::seconds(1);

inline base::Error withCause(const char* what, const error_code& ec) {
  return base::Error::wrap(what, base::Error::make(ec.message()));
}

// NextLayer is Tcp::socket for a direct or http:// proxy path, or ssl::stream<Tcp::socket>
// when the tunnel runs inside TLS to an https:// proxy.
template <class NextLayer>
class Connection final : public Link, public std::enable_shared_from_this<Connection<NextLayer>> {
  static constexpr bool kProxyOverTls = !std::is_same_v<NextLayer, Tcp::socket>;

 public:
  Connection(asio::io_context& ioc, DialPlan plan)
      : plan_(std::move(plan)),
        resolver_(ioc),
        timer_(ioc),
        closeTimer_(ioc),
        ws_(makeNextLayer(ioc, *plan_.tls), *plan_.tls) {}

  void dial(std::function<void(base::Error, std::string)> done) override {
    dialDone_ = std::move(done);
    const std::string& host = plan_.proxy ? plan_.proxy->host : plan_.host;
    uint16_t port = plan_.proxy ? plan_.proxy->port : plan_.port;
    resolver_.async_resolve(
        host, std::to_string(port),
        [self = this->shared_from_this()](const error_code& ec, Tcp::resolver::results_type r) {
          self->onResolved(ec, std::move(r));
        });
  }

  void setReadLimit(uint64_t bytes) override { readLimit_ = bytes; }

  // Reads frame by frame so that the limit is ours to enforce: Beast's own limit tears the
  // connection down without waiting for the server's close, and then reports the teardown
  // error instead of the limit.
  void read(std::function<void(base::Result<Message>)> done) override {
    readDone_ = std::move(done);
    readBuffer_.clear();
    readMore();
  }

  void writeText(std::shared_ptr<const std::string> text, Done done) override {
    ws_.text(true);
    auto buffer = asio::buffer(*text);
    ws_.async_write(buffer, [self = this->shared_from_this(), text = std::move(text),
                             done = std::move(done)](const error_code& ec, size_t) {
      done(ec ? withCause("websocket write failed", ec) : base::Error());
    });
  }

  void close(uint16_t code, std::string reason, std::chrono::steady_clock::duration grace,
             std::function<void()> done) override {
    if (closing_ || aborted_) return done();
    if (!ws_.is_open()) {
      abort();  // the stream failed: no handshake to run, only the socket to release
      return done();
    }
    closing_ = true;
    closeTimer_.expires_after(grace);
    closeTimer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      if (!ec) self->abort();
    });
    // A close reason is at most 123 bytes on the wire.
    if (reason.size() > 123) reason.resize(123);
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    ws_.async_close(why,
                    [self = this->shared_from_this(), done = std::move(done)](const error_code&) {
                      error_code ignored;
                      self->closeTimer_.cancel(ignored);
                      self->closeSocket();
                      done();
                    });
  }

  void abort() override {
    aborted_ = true;
    error_code ignored;
    resolver_.cancel();
    timer_.cancel(ignored);
    closeTimer_.cancel(ignored);
    closeSocket();
  }

 private:
  static NextLayer makeNextLayer(asio::io_context& ioc, ssl::context& tls) {
    if constexpr (kProxyOverTls) {
      return NextLayer(ioc, tls);
    } else {
      return NextLayer(ioc);
    }
  }

  Tcp::socket& socket() { return beast::get_lowest_layer(ws_); }
  NextLayer& tunnelLayer() { return ws_.next_layer().next_layer(); }

  void closeSocket() {
    error_code ignored;
    socket().close(ignored);
  }

  void fail(base::Error err) {
    abort();
    if (auto done = std::exchange(dialDone_, nullptr)) done(std::move(err), {});
  }

  // True (after failing the dial) when an abort or a timer ended the step that just finished.
  bool stopped() {
    if (!aborted_) return false;
    fail(base::Error::make("websocket dial aborted"));
    return true;
  }

  void onResolved(const error_code& ec, Tcp::resolver::results_type endpoints) {
    if (stopped()) return;
    if (ec) return fail(withCause("could not resolve host", ec));
    asio::async_connect(socket(), endpoints,
                        [self = this->shared_from_this()](
                            const error_code& ec, const Tcp::endpoint&) { self->onConnected(ec); });
  }

  void onConnected(const error_code& ec) {
    if (stopped()) return;
    if (ec) return fail(withCause("could not connect", ec));
    error_code ignored;
    socket().set_option(Tcp::no_delay(true), ignored);
    if (!plan_.proxy) return startGatewayTls();
    if constexpr (kProxyOverTls) {
      startProxyTls();
    } else {
      sendConnect();
    }
  }

  // Ends the handshake in progress when `timeout` passes first.
  void armHandshakeTimer() {
    timedOut_ = false;
    handshaking_ = true;
    timer_.expires_after(plan_.tlsHandshakeTimeout);
    timer_.async_wait([self = this->shared_from_this()](const error_code& ec) {
      // An expiry already queued when the handshake finished must not cut the connection.
      if (ec || !self->handshaking_) return;
      self->timedOut_ = true;
      self->closeSocket();
    });
  }

  // Ends the dial when a handshake failed or ran out of time; true when it did.
  bool handshakeFailed(const error_code& ec, SSL* ssl) {
    handshaking_ = false;
    error_code ignored;
    timer_.cancel(ignored);
    if (stopped()) return true;
    if (timedOut_) {
      fail(base::Error::wrap("tls handshake failed", base::Error::make("timed out")));
      return true;
    }
    if (ec) {
      fail(tlsHandshakeError(ssl, ec));
      return true;
    }
    return false;
  }

  void startProxyTls() {
    if constexpr (kProxyOverTls) {
      auto& proxyTls = tunnelLayer();
      bool isAddress = isIpAddress(plan_.proxy->host);
      if (auto err = expectPeer(proxyTls.native_handle(), plan_.proxy->host, isAddress))
        return fail(err);
      armHandshakeTimer();
      proxyTls.async_handshake(ssl::stream_base::client,
                               [self = this->shared_from_this()](const error_code& ec) {
                                 if (self->handshakeFailed(ec, self->tunnelLayer().native_handle()))
                                   return;
                                 self->sendConnect();
                               });
    }
  }

  void sendConnect() {
    connectRequest_ = std::make_shared<std::string>(
        connectRequest(hostPort(plan_.host, plan_.ipv6Literal, plan_.port), *plan_.proxy));
    asio::async_write(tunnelLayer(), asio::buffer(*connectRequest_),
                      [self = this->shared_from_this()](const error_code& ec, size_t) {
                        // The request holds the proxy credentials: wipe it once sent.
                        OPENSSL_cleanse(self->connectRequest_->data(),
                                        self->connectRequest_->size());
                        self->connectRequest_.reset();
                        if (self->stopped()) return;
                        if (ec) return self->fail(withCause("proxy connection failed", ec));
                        self->readConnectResponse();
                      });
  }

  void readConnectResponse() {
    connectResponse_.emplace();
    // A 2xx answer to CONNECT has no body whatever its headers say; other answers fail the
    // dial, so their body is never read either.
    connectResponse_->skip(true);
    http::async_read_header(tunnelLayer(), tunnelBuffer_, *connectResponse_,
                            [self = this->shared_from_this()](const error_code& ec, size_t) {
                              self->onConnectResponse(ec);
                            });
  }

  void onConnectResponse(const error_code& ec) {
    if (stopped()) return;
    if (ec) return fail(withCause("proxy connection failed", ec));
    unsigned status = connectResponse_->get().result_int();
    connectResponse_.reset();
    if (auto err = checkConnectStatus(status)) return fail(err);
    // TLS to the gateway starts with our ClientHello: nothing may come before it.
    if (tunnelBuffer_.size() != 0)
      return fail(base::Error::wrap("proxy connection failed",
                                    base::Error::make("proxy sent data ahead of the tunnel")));
    startGatewayTls();
  }

  void startGatewayTls() {
    auto& tls = ws_.next_layer();
    if (auto err = expectPeer(tls.native_handle(), plan_.host, plan_.hostIsAddress))
      return fail(err);
    armHandshakeTimer();
    tls.async_handshake(ssl::stream_base::client,
                        [self = this->shared_from_this()](const error_code& ec) {
                          if (self->handshakeFailed(ec, self->ws_.next_layer().native_handle()))
                            return;
                          self->startUpgrade();
                        });
  }

  void startUpgrade() {
    std::string offered = joinSubprotocols(plan_.subprotocols);
    ws_.set_option(websocket::stream_base::decorator([offered](websocket::request_type& req) {
      if (!offered.empty()) req.set(http::field::sec_websocket_protocol, offered);
    }));
    // One frame per message.
    ws_.auto_fragment(false);
    // read() enforces the message limit itself.
    ws_.read_message_max(0);
    ws_.async_handshake(
        upgradeResponse_, plan_.hostHeader, plan_.target,
        [self = this->shared_from_this()](const error_code& ec) { self->onUpgraded(ec); });
  }

  void onUpgraded(const error_code& ec) {
    if (stopped()) return;
    if (ec == websocket::error::upgrade_declined) {
      unsigned status = upgradeResponse_.result_int();
      upgradeResponse_ = {};
      return fail(
          base::Error::wrap("websocket handshake failed",
                            base::Error::make("unexpected status " + std::to_string(status))));
    }
    if (ec) return fail(withCause("websocket handshake failed", ec));
    auto selected = acceptSelectedSubprotocol(
        plan_.subprotocols, std::string(upgradeResponse_[http::field::sec_websocket_protocol]));
    upgradeResponse_ = {};
    if (!selected.ok())
      return fail(base::Error::wrap("websocket handshake failed", selected.error()));
    if (auto done = std::exchange(dialDone_, nullptr)) done(base::Error(), std::move(*selected));
  }

  void readMore() {
    size_t allowance = static_cast<size_t>(readLimit_) + 1 - readBuffer_.size();
    ws_.async_read_some(
        readBuffer_, allowance,
        [self = this->shared_from_this()](const error_code& ec, size_t) { self->onReadSome(ec); });
  }

  void onReadSome(const error_code& ec) {
    if (ec) return std::exchange(readDone_, nullptr)(readError(ec));
    if (readBuffer_.size() > readLimit_) {
      readBuffer_.clear();
      std::exchange(readDone_,
                    nullptr)(base::Error::make("websocket message exceeds the read limit"));
      return close(static_cast<uint16_t>(websocket::close_code::too_big), "", kLimitCloseGrace,
                   [] {});
    }
    if (!ws_.is_message_done()) return readMore();
    Message m{beast::buffers_to_string(readBuffer_.data()), ws_.got_text()};
    readBuffer_.clear();
    std::exchange(readDone_, nullptr)(std::move(m));
  }

  base::Error readError(const error_code& ec) {
    // Our own close ends a pending read, however Beast reports it.
    if (closing_) return base::Error::make("websocket connection closed");
    if (ec == websocket::error::closed) {
      // A close frame may carry no status at all.
      if (ws_.reason().code == websocket::close_code::none)
        return base::Error::make("websocket connection closed");
      return base::Error::wrap("websocket connection closed",
                               base::Error::make("status " + std::to_string(ws_.reason().code)));
    }
    if (ec == websocket::error::message_too_big)
      return base::Error::make("websocket message exceeds the read limit");
    if (aborted_) return base::Error::make("websocket connection aborted");
    return withCause("websocket read failed", ec);
  }

  static bool isIpAddress(const std::string& host) {
    error_code ec;
    asio::ip::make_address(host, ec);
    return !ec;
  }

  DialPlan plan_;
  Tcp::resolver resolver_;
  asio::steady_timer timer_;
  asio::steady_timer closeTimer_;
  websocket::stream<ssl::stream<NextLayer>> ws_;

  std::function<void(base::Error, std::string)> dialDone_;
  bool aborted_ = false;
  bool handshaking_ = false;
  bool timedOut_ = false;
  bool closing_ = false;
  std::shared_ptr<std::string> connectRequest_;
  beast::flat_buffer tunnelBuffer_;
  std::optional<http::response_parser<http::empty_body>> connectResponse_;
  websocket::response_type upgradeResponse_;
  std::function<void(base::Result<Message>)> readDone_;
  uint64_t readLimit_ = kDefaultReadLimit;
  beast::flat_buffer readBuffer_;
};

}  // namespace signaling::detail::connection

/*
 * Accepts TLS connections, checks each HTTP upgrade against the stream table, and turns an
 * accepted one into a WebSocket whose messages feed a DeviceSession. A Connection is kept alive
 * only by the shared_ptr captured in its pending handlers. Control runs from start through
 * readRequest and checkRequest. From there it goes either to answer, for a refused or redirected
 * upgrade, or to opened and the read loop. The device's outgoing messages come back through
 * SignalLinks posted onto the io thread, where write queues them. The ticket's fault bends the
 * subprotocol choice, the framing and the closing along the way.
 */
#include "tools/quillop-device-sim/gateway.h"

#include <array>
#include <deque>

#include <boost/asio/post.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>
#include <boost/beast/websocket/rfc6455.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/json.h"
#include "p2pcore/signaling/frames.h"
#include "tools/quillop-device-sim/upgrade_check.h"

namespace devsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace json = base::json;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = beast::ssl_stream<beast::tcp_stream>;
using Ws = websocket::stream<TlsStream>;

// This deadline bounds the TLS handshake and the reading of the upgrade request together; it is
// cleared once the upgrade is accepted.
constexpr auto kHandshakeTimeout = std::chrono::seconds(10);
// The client sends offers and candidates, well below this.
constexpr uint64_t kReadLimit = 1u << 20;

class Connection : public std::enable_shared_from_this<Connection> {
 public:
  // device and gatewayHost are held by reference into the Gateway, so the Gateway must outlive
  // every Connection.
  Connection(Tcp::socket socket, asio::ssl::context& tls, asio::io_context& io,
             StreamTable& streams, EventLog& log, const DeviceSettings& device,
             const std::string& gatewayHost)
      : io_(io),
        tls_(std::make_unique<TlsStream>(std::move(socket), tls)),
        streams_(streams),
        log_(log),
        device_(device),
        gatewayHost_(gatewayHost) {}

  void start() {
    beast::get_lowest_layer(*tls_).expires_after(kHandshakeTimeout);
    tls_->async_handshake(asio::ssl::stream_base::server,
                          [self = shared_from_this()](error_code ec) {
                            if (ec) return self->log("tls.failed");
                            self->readRequest();
                          });
  }

 private:
  // Adds the stream id to every line once checkRequest has set it; lines logged before that carry
  // no stream.
  void log(const std::string& event, json::Value fields = json::Value::object({})) {
    if (!streamId_.empty()) fields.set("stream", streamId_);
    log_.write(event, std::move(fields));
  }

  void readRequest() {
    parser_.emplace();
    // An upgrade is a GET without a body, so body_limit(0) makes a request that carries one fail
    // to read. Headers are capped at 16 KiB.
    parser_->header_limit(16 * 1024);
    parser_->body_limit(0);
    http::async_read(*tls_, buffer_, *parser_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->log("upgrade.unreadable");
      self->checkRequest();
    });
  }

  void checkRequest() {
    // The request is kept because async_accept below needs the original upgrade request to finish
    // the handshake.
    request_ = parser_->release();
    UpgradeRequest up;
    up.method = std::string(request_.method_string());
    up.target = std::string(request_.target());
    up.websocketUpgrade = websocket::is_upgrade(request_);
    for (const auto& field : request_) {
      up.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
    }
    // streamId_ is taken even from a refused verdict; verdict.grant is read only when the upgrade
    // is accepted.
    UpgradeVerdict verdict = checkUpgrade(up, streams_, WallClock::now());
    streamId_ = verdict.streamId;
    if (!verdict.accepted) {
      log_.write("upgrade", verdict.describe(up));
      // A refusal answers with the verdict's status and reason and never becomes a WebSocket.
      return answer(static_cast<http::status>(verdict.status), verdict.reason + "\n", "");
    }
    grant_ = *verdict.grant;
    std::optional<std::string> select = kSignalingSubprotocol;
    switch (grant_.fault) {
      // The redirect is logged as a 302. Its Location points at the same gateway host, with the
      // stream id plus "-moved" as the path.
      case Fault::kRedirect: {
        verdict.status = 302;
        log_.write("upgrade", verdict.describe(up));
        fault("redirected");
        return answer(http::status::found, "moved\n",
                      "wss://" + gatewayHost_ + kSignalingPathPrefix + streamId_ + "-moved");
      }
      case Fault::kNoSubprotocol:
        select.reset();
        break;
      case Fault::kWrongSubprotocol:
        // Echoes the connect-token subprotocol, that is, the prefix followed by the token itself.
        select = kTokenSubprotocolPrefix + grant_.connectToken;
        break;
      case Fault::kForeignSubprotocol:
        select = "quillop.p2p.v2";
        break;
      default:
        break;
    }
    json::Value described = verdict.describe(up);
    // The token never reaches the log: a wrong-subprotocol selection is replaced by a placeholder,
    // and no selection logs as an empty string.
    described.set("selected", !select ? std::string()
                              : grant_.fault == Fault::kWrongSubprotocol
                                  ? std::string("[token subprotocol]")
                                  : *select);
    log_.write("upgrade", std::move(described));
    if (grant_.fault == Fault::kNoSubprotocol || grant_.fault == Fault::kWrongSubprotocol ||
        grant_.fault == Fault::kForeignSubprotocol) {
      fault("subprotocol choice");
    }

    // The handshake deadline is cleared so that an idle signaling connection is not cut by it.
    beast::get_lowest_layer(*tls_).expires_never();
    // The TLS stream moves into the WebSocket, so tls_ is reset and only ws_ is used from here on.
    // answer, which needs tls_, is reached only before this point.
    ws_ = std::make_unique<Ws>(std::move(*tls_));
    tls_.reset();
    ws_->read_message_max(kReadLimit);
    // The decorator sets Sec-WebSocket-Protocol only when a subprotocol was chosen; kNoSubprotocol
    // leaves select empty, so the header is absent.
    ws_->set_option(websocket::stream_base::decorator([select](websocket::response_type& res) {
      if (select) res.set(http::field::sec_websocket_protocol, *select);
    }));
    ws_->async_accept(request_, [self = shared_from_this()](error_code ec) {
      if (ec) return self->log("websocket.failed");
      self->opened();
    });
  }

  // Sends a single response, then shuts down TLS and closes the socket. res is captured in the
  // handler so the message outlives the asynchronous write. Write and shutdown errors are ignored
  // because the connection ends either way.
  void answer(http::status status, std::string body, const std::string& location) {
    auto res = std::make_shared<http::response<http::string_body>>(status, 11);
    res->set(http::field::content_type, "text/plain");
    res->set(http::field::connection, "close");
    if (!location.empty()) res->set(http::field::location, location);
    res->body() = std::move(body);
    res->prepare_payload();
    http::async_write(*tls_, *res, [self = shared_from_this(), res](error_code, size_t) {
      self->tls_->async_shutdown([self](error_code) {
        error_code ignored;
        beast::get_lowest_layer(*self->tls_).socket().close(ignored);
      });
    });
  }

  void fault(std::string_view action) {
    log("fault", json::Value::object({{"fault", std::string(faultName(grant_.fault))},
                                      {"action", std::string(action)}}));
  }

  void opened() {
    log("websocket.open");
    // The links hold only a weak pointer, so a DeviceSession that outlives its Connection sends
    // into nothing instead of keeping it alive. Each call is posted to io, so it may come from any
    // thread.
    std::weak_ptr<Connection> weak = weak_from_this();
    asio::io_context& io = io_;
    auto onIo = [weak, &io](auto fn) {
      asio::post(io, [weak, fn = std::move(fn)] {
        if (auto self = weak.lock()) fn(*self);
      });
    };
    SignalLinks links{
        [onIo](std::string text) {
          onIo([t = std::move(text)](Connection& c) { c.write(t, false); });
        },
        [onIo](std::string bytes) {
          onIo([b = std::move(bytes)](Connection& c) { c.write(b, true); });
        },
        [onIo](uint16_t code, std::string reason) {
          onIo([code, r = std::move(reason)](Connection& c) { c.close(code, r); });
        },
        [onIo] { onIo([](Connection& c) { c.drop(); }); },
    };
    // If the device cannot be created, the WebSocket is closed with internal_error and no read is
    // started.
    auto device = DeviceSession::create(io_, grant_, device_, log_, std::move(links));
    if (!device.ok()) {
      log("device.failed");
      return close(websocket::close_code::internal_error, "device unavailable");
    }
    deviceSession_ = std::move(*device);
    read();
  }

  void read() {
    ws_->async_read(readBuffer_, [self = shared_from_this()](error_code ec, size_t) {
      if (ec) return self->ended(ec);
      // The whole message is copied out and the buffer emptied, so the next read starts with an
      // empty buffer.
      std::string message = beast::buffers_to_string(self->readBuffer_.data());
      self->readBuffer_.consume(self->readBuffer_.size());
      // With kIgnoreClose, a client close frame ends the read loop here and is not passed to the
      // device.
      if (self->grant_.fault == Fault::kIgnoreClose && isCloseSignal(message)) {
        return self->goSilent();
      }
      if (self->deviceSession_) self->deviceSession_->onSignal(message);
      // Only one read is ever outstanding: the next one starts only after the current message has
      // been handed over.
      self->read();
    });
  }

  static bool isCloseSignal(std::string_view message) {
    // Only a frame that decodes and has type close counts; any other message goes on to the
    // device.
    auto frame = p2pcore::decodeSignalFrame(message);
    return frame.ok() && frame->type == p2pcore::kSignalClose;
  }

  // No WebSocket read from here on, so the client's close frame is never answered; the bytes
  // are drained below the TLS layer only to learn when the client lets go.
  void goSilent() {
    silent_ = true;
    fault("close ignored");
    drain();
  }

  // Reads raw TCP bytes into a scratch buffer and discards them until a read fails, which happens
  // when the client closes or drops. Then the device session stops and the socket closes.
  void drain() {
    auto& tcp = beast::get_lowest_layer(*ws_);
    tcp.async_read_some(
        asio::buffer(drainBuffer_), [self = shared_from_this()](error_code ec, size_t) {
          if (!ec) return self->drain();
          self->log("websocket.closed",
                    json::Value::object({{"by", "network"}, {"error", ec.message()}}));
          if (self->deviceSession_) self->deviceSession_->stop();
          self->deviceSession_.reset();
          error_code ignored;
          beast::get_lowest_layer(*self->ws_).socket().close(ignored);
        });
  }

  // Runs when the read loop fails. Stopping and releasing the device session drops the
  // Connection's last strong tie to it, so both can be freed once no handlers remain.
  void ended(error_code ec) {
    // A close or drop of our own was logged when it began.
    if (!closing_ && !dropped_) logEnd(ec);
    if (deviceSession_) deviceSession_->stop();
    deviceSession_.reset();
  }

  void logEnd(error_code ec) {
    // websocket::error::closed means the client's close frame arrived, so its code and reason are
    // logged. Any other error counts as an end by the network.
    if (ec != websocket::error::closed) {
      return log("websocket.closed",
                 json::Value::object({{"by", "network"}, {"error", ec.message()}}));
    }
    const auto& reason = ws_->reason();
    log("websocket.closed",
        json::Value::object({{"by", "client"},
                             {"code", static_cast<int64_t>(reason.code)},
                             {"reason", std::string(reason.reason.data(), reason.reason.size())}}));
  }

  void write(std::string data, bool binary) {
    // Messages are discarded before the WebSocket exists and after a close, drop or silence has
    // begun.
    if (!ws_ || dropped_ || closing_ || silent_) return;
    // kBinaryFrames turns every text message into a binary one, and logs the fault only the first
    // time.
    if (grant_.fault == Fault::kBinaryFrames && !binary) {
      if (!binaryLogged_) fault("frames sent as binary messages");
      binaryLogged_ = true;
      binary = true;
    }
    outbox_.push_back({std::move(data), binary});
    // A write starts only when the queue was empty, which keeps exactly one async_write pending;
    // writeNext chains the rest.
    if (outbox_.size() == 1) writeNext();
  }

  void writeNext() {
    // The front entry stays in the deque until its write completes, so the buffer handed to
    // async_write stays valid.
    ws_->binary(outbox_.front().binary);
    ws_->async_write(asio::buffer(outbox_.front().data),
                     [self = shared_from_this()](error_code ec, size_t) {
                       self->outbox_.pop_front();
                       if (ec) {
                         // A write error discards the whole queue. A later write call starts a
                         // fresh chain, because the queue is then empty.
                         self->outbox_.clear();
                         return;
                       }
                       if (!self->outbox_.empty()) self->writeNext();
                     });
  }

  void close(uint16_t code, std::string reason) {
    // Only the first close takes effect. It is logged here, which is why ended skips logging for
    // it.
    if (!ws_ || closing_ || dropped_ || silent_) return;
    closing_ = true;
    log("websocket.closed",
        json::Value::object(
            {{"by", "gateway"}, {"code", static_cast<int64_t>(code)}, {"reason", reason}}));
    // The completion of the close handshake is ignored; the pending read then fails, and ended
    // stops the device.
    ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                     [self = shared_from_this()](error_code) {});
  }

  void drop() {
    // drop does not check closing_, so a scripted drop can still cut a connection whose close
    // handshake has begun.
    if (!ws_ || dropped_ || silent_) return;
    dropped_ = true;
    log("websocket.closed", json::Value::object({{"by", "gateway"}, {"dropped", true}}));
    error_code ignored;
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    // Closing the TCP socket directly skips the WebSocket and TLS close handshakes, so the client
    // sees the connection simply vanish.
    socket.shutdown(Tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  asio::io_context& io_;
  std::unique_ptr<TlsStream> tls_;
  std::unique_ptr<Ws> ws_;
  StreamTable& streams_;
  EventLog& log_;
  const DeviceSettings& device_;
  const std::string& gatewayHost_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
  http::request<http::string_body> request_;
  std::string streamId_;
  StreamGrant grant_;
  std::shared_ptr<DeviceSession> deviceSession_;
  beast::flat_buffer readBuffer_;
  struct Outgoing {
    std::string data;
    bool binary = false;
  };
  std::deque<Outgoing> outbox_;
  bool binaryLogged_ = false;
  bool closing_ = false;
  bool dropped_ = false;
  bool silent_ = false;  // the ignore-close fault has struck
  // Scratch space for drain; its contents are never looked at.
  std::array<char, 4096> drainBuffer_{};
};

}  // namespace

Gateway::Gateway(asio::io_context& io, asio::ssl::context& tls, StreamTable& streams, EventLog& log,
                 DeviceSettings device, std::string gatewayHost)
    : io_(io),
      tls_(tls),
      streams_(streams),
      log_(log),
      device_(std::move(device)),
      gatewayHost_(std::move(gatewayHost)),
      acceptor_(io) {}

// Each step runs only if the one before it succeeded. Any failure returns a single error naming
// the address, the port and the cause. Accepting starts only after listen succeeds.
base::Error Gateway::listen(const std::string& address, uint16_t port) {
  error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return base::Error::make("listen address is invalid");
  Tcp::endpoint at(ip, port);
  acceptor_.open(at.protocol(), ec);
  // reuse_address lets the port be bound again while earlier connections on it linger in
  // TIME_WAIT.
  if (!ec) acceptor_.set_option(Tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor_.bind(at, ec);
  if (!ec) acceptor_.listen(asio::socket_base::max_listen_connections, ec);
  if (ec)
    return base::Error::make("cannot listen on " + at.address().to_string() + ":" +
                             std::to_string(port) + ": " + ec.message());
  accept();
  return {};
}

void Gateway::accept() {
  acceptor_.async_accept([this](error_code ec, Tcp::socket socket) {
    // An accept error ends the accept loop; no further connections are taken after it.
    if (ec) return;
    error_code ignored;
    // no_delay turns off Nagle's algorithm, so small signaling frames are sent without batching
    // delay.
    socket.set_option(Tcp::no_delay(true), ignored);
    // The new Connection is kept alive only by the handlers that start installs.
    std::make_shared<Connection>(std::move(socket), tls_, io_, streams_, log_, device_,
                                 gatewayHost_)
        ->start();
    accept();
  });
}

}  // namespace devsim

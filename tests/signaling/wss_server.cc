/*
 * Runs a TLS WebSocket test server: the constructor loads the certificate and key, binds the
 * listening socket and starts a thread that accepts TCP connections. Each accepted connection gets
 * its own thread and its own Seen record. Each connection thread does the TLS handshake, reads one
 * HTTP request, then answers as options.answer says: a redirect, a 403, silence, or an upgrade
 * followed by the script or echo. One mutex guards every Seen record, the open socket set and the
 * stopping flag, and the condition variable wakes waitRequest and waitEnded when a record gains
 * its request, close code or end. Destruction sets stopping, shuts down the listening socket and
 * every open socket so that blocked calls return, then joins all threads.
 */
#include "tests/signaling/wss_server.h"

#include <sys/socket.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

namespace signaling::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using boost::system::error_code;
using TlsStream = ssl::stream<Tcp::socket>;

// Adapts a WebSocket stream to ServerSocket for scripts; it holds only references, so it must not
// outlive the stream, record, mutex and condition variable owned by the connection thread.
class AcceptedSocket final : public ServerSocket {
 public:
  AcceptedSocket(websocket::stream<TlsStream>& ws, Seen& seen, std::mutex& mu,
                 std::condition_variable& cv)
      : ws_(ws), seen_(seen), mu_(mu), cv_(cv) {}

  // Every read error ends the message stream with nullopt, but only a received close frame is
  // recorded, under the shared lock, so a waiter sees closeCode and closeReason together.
  std::optional<Received> read() override {
    beast::flat_buffer buffer;
    error_code ec;
    ws_.read(buffer, ec);
    if (ec) {
      if (ec == websocket::error::closed) {
        std::lock_guard lock(mu_);
        seen_.closeCode = ws_.reason().code;
        seen_.closeReason = std::string(ws_.reason().reason.data(), ws_.reason().reason.size());
        cv_.notify_all();
      }
      return std::nullopt;
    }
    return Received{beast::buffers_to_string(buffer.data()), ws_.got_text()};
  }

  bool write(const std::string& bytes, bool isText) override {
    error_code ec;
    // The stream keeps its text flag between writes, so it is set on every call to make each
    // message's type follow isText.
    ws_.text(isText);
    ws_.write(asio::buffer(bytes), ec);
    return !ec;
  }

  void close(uint16_t code) override {
    error_code ec;
    // Close errors are dropped, so closing an already failed connection just returns.
    ws_.close(websocket::close_reason(static_cast<websocket::close_code>(code)), ec);
  }

 private:
  websocket::stream<TlsStream>& ws_;
  Seen& seen_;
  std::mutex& mu_;
  std::condition_variable& cv_;
};

// Sends each message back with its own text or binary type until the peer closes or a read or
// write fails.
void echo(ServerSocket& socket) {
  while (auto message = socket.read()) {
    if (!socket.write(message->bytes, message->isText)) return;
  }
}

}  // namespace

// Names compare without regard to case, and when a name was sent more than once the first value
// wins.
std::optional<std::string> Seen::header(const std::string& name) const {
  for (const auto& [k, v] : headers) {
    if (beast::iequals(k, name)) return v;
  }
  return std::nullopt;
}

// A missing or empty variable prints its name and aborts instead of throwing.
std::string requiredEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') {
    std::fprintf(stderr, "%s is not set: run inside scripts/netns/run\n", name);
    std::abort();
  }
  return v;
}

struct WssServer::Impl {
  ServerOptions options;
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  Tcp::acceptor acceptor{io};
  std::thread acceptThread;

  std::mutex mu;
  std::condition_variable cv;
  // Each Seen is heap-owned, so its address stays fixed as the vector grows; connection threads
  // hold a reference to their own record.
  std::vector<std::unique_ptr<Seen>> seen;
  std::vector<std::thread> connections;
  std::set<int> openSockets;  // shut down when the server stops
  bool stopping = false;

  // accept blocks until the destructor shuts the listening socket down, which makes it fail. The
  // check under mu after accept drops a connection that arrives once stopping is set, and holding
  // the lock while adding the record, the descriptor and the thread keeps the destructor's view
  // consistent.
  void acceptLoop() {
    for (;;) {
      Tcp::socket socket(io);
      error_code ec;
      acceptor.accept(socket, ec);
      std::lock_guard lock(mu);
      if (ec || stopping) return;
      seen.push_back(std::make_unique<Seen>());
      Seen* record = seen.back().get();
      record->peer = socket.remote_endpoint(ec).address().to_string();
      // Small handshake messages go out at once, as a real gateway's would.
      socket.set_option(Tcp::no_delay(true), ec);
      // Registered under the lock before the thread starts, so a destructor that runs now shuts
      // this socket down too.
      openSockets.insert(socket.native_handle());
      connections.emplace_back(
          [this, record, s = std::move(socket)]() mutable { serve(std::move(s), *record); });
    }
  }

  void serve(Tcp::socket socket, Seen& record) {
    // The descriptor is saved before the socket moves into the TLS stream so that it can be erased
    // from openSockets later.
    int fd = socket.native_handle();
    TlsStream stream(std::move(socket), tls);
    run(stream, record);
    // Setting ended and notifying under the lock is what lets waitEnded return for this
    // connection.
    std::lock_guard lock(mu);
    openSockets.erase(fd);
    error_code ec;
    beast::get_lowest_layer(stream).close(ec);
    record.ended = true;
    cv.notify_all();
  }

  // Reads until the client goes away.
  static void drain(TlsStream& stream) {
    char buf[4096];
    error_code ec;
    while (!ec) stream.read_some(asio::buffer(buf), ec);
  }

  void run(TlsStream& stream, Seen& record) {
    error_code ec;
    // This case reads raw TCP bytes with no TLS handshake until the client leaves or the server
    // shuts the socket down.
    if (options.answer == Answer::kNoTlsAnswer) {
      char buf[256];
      while (!ec) beast::get_lowest_layer(stream).read_some(asio::buffer(buf), ec);
      return;
    }
    stream.handshake(ssl::stream_base::server, ec);
    if (ec) return;

    beast::flat_buffer buffer;
    http::request<http::string_body> req;
    // Exactly one HTTP request is read; its headers are copied in the order sent, and the notify
    // wakes waitRequest.
    http::read(stream, buffer, req, ec);
    if (ec) return;
    {
      std::lock_guard lock(mu);
      record.target = std::string(req.target());
      for (const auto& field : req) {
        record.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      }
      cv.notify_all();
    }

    // Builds an HTTP/1.1 response (version 11), ignores any write error, then drains, so the
    // client is the side that hangs up.
    auto answerWith = [&](http::status status, const char* location) {
      http::response<http::string_body> res{status, 11};
      if (location != nullptr) res.set(http::field::location, location);
      res.body() = "not here";
      res.prepare_payload();
      http::write(stream, res, ec);
      drain(stream);
    };
    switch (options.answer) {
      case Answer::kRedirect:
        return answerWith(http::status::found, options.redirectTo.c_str());
      case Answer::kForbidden:
        return answerWith(http::status::forbidden, nullptr);
      case Answer::kNoUpgradeAnswer:
        return drain(stream);
      default:
        break;
    }

    websocket::stream<TlsStream> ws(std::move(stream));
    // The decorator gets its own copy of the subprotocol; with none selected, the response has no
    // Sec-WebSocket-Protocol header.
    auto select = options.selectSubprotocol;
    ws.set_option(websocket::stream_base::decorator([select](websocket::response_type& res) {
      if (select) res.set(http::field::sec_websocket_protocol, *select);
    }));
    // The upgrade uses the request already parsed, because the HTTP read has consumed it from the
    // stream.
    ws.accept(req, ec);
    if (ec) return;
    AcceptedSocket socket(ws, record, mu, cv);
    if (options.script) {
      options.script(socket);
    } else {
      echo(socket);
    }
    // A script that returns with the connection still open gets a normal close sent on its behalf.
    if (ws.is_open()) ws.close(websocket::close_code::normal, ec);
  }

  // With ended false, the wait also ends on a record that ended before its request arrived. It
  // gives up after ten seconds and returns a copy, or an empty Seen when that index was never
  // accepted; waitRequest(1) with only one connection so far waits for a second one.
  Seen wait(size_t index, bool ended) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(10), [&] {
      if (index >= seen.size()) return false;
      const Seen& s = *seen[index];
      return ended ? s.ended : !s.target.empty() || s.ended;
    });
    return index < seen.size() ? *seen[index] : Seen();
  }
};

WssServer::WssServer(ServerOptions options) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.options = std::move(options);
  if (m.options.certFile.empty()) m.options.certFile = requiredEnv("QC_TEST_CERT");
  if (m.options.keyFile.empty()) m.options.keyFile = requiredEnv("QC_TEST_KEY");
  m.tls.use_certificate_chain_file(m.options.certFile);
  m.tls.use_private_key_file(m.options.keyFile, ssl::context::pem);
  Tcp::endpoint at(asio::ip::make_address(m.options.address), m.options.port);
  m.acceptor.open(at.protocol());
  // Address reuse lets the bind succeed while earlier connections on the same port linger.
  m.acceptor.set_option(Tcp::acceptor::reuse_address(true));
  m.acceptor.bind(at);
  m.acceptor.listen();
  m.acceptThread = std::thread([&m] { m.acceptLoop(); });
}

// shutdown, not close, unblocks accept and the reads in the other threads while those threads keep
// owning their descriptors. The accept thread is joined first, so no thread is added while
// connections is walked.
WssServer::~WssServer() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    m.stopping = true;
    ::shutdown(m.acceptor.native_handle(), SHUT_RDWR);
    for (int fd : m.openSockets) ::shutdown(fd, SHUT_RDWR);
  }
  m.acceptThread.join();
  for (auto& t : m.connections) t.join();
}

Seen WssServer::waitRequest(size_t index) {
  return impl_->wait(index, false);
}
Seen WssServer::waitEnded(size_t index) {
  return impl_->wait(index, true);
}

// Counts every connection accepted, including those that have ended.
size_t WssServer::connections() {
  std::lock_guard lock(impl_->mu);
  return impl_->seen.size();
}

}  // namespace signaling::testing

#include "signaling/websocket.h"

#include <atomic>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/post.hpp>

#include "base/sync.h"
#include "signaling/link.h"
#include "signaling/tls.h"
#include "signaling/url.h"

namespace signaling {
namespace {

namespace asio = boost::asio;

// How long close() waits for the server's side of the closing handshake.
constexpr auto kCloseGrace = std::chrono::seconds(1);
// Set once the process is ending; never cleared.
std::atomic<bool> closingHandshakesSkipped{false};

// A blocking call's view of one operation on the network thread.
struct Pending {
  base::Notification done;
  base::Error err;
  std::string selected;
};

}  // namespace

// Owns the network thread and the connection on it. The network thread never holds a
// reference to Core: callbacks reach it through a raw pointer, valid because the thread is
// joined before Core goes away.
struct WebSocket::Core {
  asio::io_context io;
  asio::executor_work_guard<asio::io_context::executor_type> work{io.get_executor()};
  std::thread thread;
  std::shared_ptr<detail::Link> link;
  std::string selected;

  std::mutex mu;
  bool readInFlight = false;  // a read is outstanding on the network thread
  bool gone = false;          // the connection has ended or been dropped
  bool closeStarted = false;
  bool finished = false;  // the network thread has been let go: nothing new runs on it
  base::Error readErr;    // what ended the connection, once a read has seen it
  // Holds the result of the one outstanding read until a read() takes it.
  base::Channel<base::Result<Message>> inbox{1};

  template <class Fn>
  void run(Fn fn) {
    asio::post(io, std::move(fn));
  }

  void start() {
    thread = std::thread([this] { runGuarded(); });
  }

  // A handler that throws (out of memory while a message is handled) ends this connection
  // only: readers and later writers see it as ended, and the thread runs on until its work
  // is done.
  void runGuarded() noexcept {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
      }
      try {
        std::lock_guard lock(mu);
        gone = true;
        if (!readErr) readErr = base::Error::make("websocket connection failed");
        if (readInFlight) {
          readInFlight = false;
          (void)inbox.tryOffer(readErr);
        }
        link->abort();
      } catch (...) {
        // Not even that could be recorded: what remains is to release the socket.
        io.stop();
        return;
      }
    }
  }

  // Releases the socket and lets the network thread run out of work and end, so a closed
  // connection holds no network thread (the resolver's helper stays with the io_context
  // until destruction); the destructor joins it. Called under mu.
  void finish() {
    finished = true;
    run([this] {
      link->abort();
      work.reset();
    });
  }

  ~Core() {
    if (!thread.joinable()) return;
    run([this] {
      link->abort();
      io.stop();
    });
    thread.join();
  }
};

WebSocket::WebSocket(std::unique_ptr<Core> core) : core_(std::move(core)) {}

WebSocket::~WebSocket() = default;

base::Result<std::unique_ptr<WebSocket>> WebSocket::dial(
    const base::ContextPtr& ctx, std::string_view urlText,
    const std::vector<std::string>& subprotocols, const DialOptions& options) {
  auto url = parseUrl(urlText);
  if (!url.ok()) return base::Error::wrap("invalid websocket url", url.error());
  if (url->scheme != "wss")
    return base::Error::wrap("invalid websocket url", base::Error::make("scheme is not wss"));
  if (url->hasUserinfo)
    return base::Error::wrap("invalid websocket url",
                             base::Error::make("url holds user information"));

  detail::DialPlan plan;
  plan.host = url->host;
  plan.ipv6Literal = url->ipv6Literal;
  boost::system::error_code ec;
  asio::ip::make_address(url->host, ec);
  plan.hostIsAddress = !ec;
  plan.port = url->port.value_or(443);
  plan.hostHeader = url->ipv6Literal ? "[" + url->host + "]" : url->host;
  if (url->port) plan.hostHeader += ":" + std::to_string(*url->port);
  plan.target = url->target;
  plan.subprotocols = subprotocols;
  plan.tlsHandshakeTimeout = options.tlsHandshakeTimeout;

  auto proxies = options.proxies ? options.proxies : systemProxyDiscovery();
  auto proxy = proxies->proxyFor(plan.host, plan.port);
  if (!proxy.ok()) return base::Error::wrap("proxy configuration is invalid", proxy.error());
  plan.proxy = std::move(*proxy);

  auto tls = makeClientTlsContext();
  if (!tls.ok()) return tls.error();
  plan.tls = std::move(*tls);

  if (ctx->done()) return base::Error::wrap("websocket dial aborted", ctx->err());

  auto core = std::make_unique<Core>();
  core->link = detail::makeLink(core->io, std::move(plan));
  try {
    core->start();
  } catch (const std::exception&) {
    return base::Error::make("websocket dial failed: no thread for the connection");
  }

  auto pending = std::make_shared<Pending>();
  core->run([link = core->link, pending] {
    link->dial([pending](base::Error err, std::string selected) {
      pending->err = std::move(err);
      pending->selected = std::move(selected);
      pending->done.notify();
    });
  });
  base::waitAny({&pending->done, ctx.get()});
  // When ctx ended first, destroying core aborts the attempt and releases the socket.
  if (!pending->done.notified()) return base::Error::wrap("websocket dial aborted", ctx->err());
  if (pending->err) return pending->err;
  core->selected = std::move(pending->selected);
  return std::unique_ptr<WebSocket>(new WebSocket(std::move(core)));
}

const std::string& WebSocket::selectedSubprotocol() const {
  return core_->selected;
}

void WebSocket::setReadLimit(uint64_t bytes) {
  core_->run([link = core_->link, bytes] { link->setReadLimit(bytes); });
}

base::Result<Message> WebSocket::read(const base::ContextPtr& ctx) {
  Core* core = core_.get();
  {
    std::lock_guard lock(core->mu);
    // Checked under the lock, so that at most one message is ever buffered or in flight.
    if (auto ready = core->inbox.tryReceive()) return std::move(*ready);
    if (core->readErr) return core->readErr;
    if (core->finished && !core->readInFlight)
      return base::Error::make("websocket connection is closed");
    if (!core->readInFlight) {
      // Set only once the read is handed over: a failure to post must not leave every later
      // read waiting for one that never started.
      core->run([core] {
        core->link->read([core](base::Result<Message> result) {
          std::lock_guard lock(core->mu);
          core->readInFlight = false;
          if (!result.ok()) {
            core->readErr = result.error();
            core->gone = true;
          }
          core->inbox.tryOffer(std::move(result));
        });
      });
      core->readInFlight = true;
    }
  }
  auto result = core->inbox.receive(ctx);
  if (!result) return base::Error::wrap("websocket read aborted", ctx->err());
  return std::move(*result);
}

base::Error WebSocket::writeText(const base::ContextPtr& ctx, std::string_view text) {
  Core* core = core_.get();
  {
    std::lock_guard lock(core->mu);
    if (core->gone) return base::Error::make("websocket connection is closed");
  }
  if (ctx->done()) return base::Error::wrap("websocket write aborted", ctx->err());
  auto pending = std::make_shared<Pending>();
  auto data = std::make_shared<const std::string>(text);
  core->run([link = core->link, pending, data] {
    link->writeText(data, [pending](base::Error err) {
      pending->err = std::move(err);
      pending->done.notify();
    });
  });
  base::waitAny({&pending->done, ctx.get()});
  if (pending->done.notified()) return pending->err;
  {
    std::lock_guard lock(core->mu);
    core->gone = true;
  }
  core->run([link = core->link] { link->abort(); });
  return base::Error::wrap("websocket write aborted", ctx->err());
}

void WebSocket::close(uint16_t code, std::string_view reason) {
  Core* core = core_.get();
  {
    std::lock_guard lock(core->mu);
    if (core->closeStarted) return;
    core->closeStarted = true;
    if (core->gone) {
      // Nothing left to say, but the socket is still open (a peer's FIN leaves it in
      // CLOSE-WAIT): release it now rather than when this object goes.
      core->finish();
      return;
    }
  }
  // No grace: the close frame is handed to the socket, which is then released at once.
  const std::chrono::steady_clock::duration grace =
      closingHandshakesSkipped.load() ? std::chrono::steady_clock::duration::zero()
                                      : std::chrono::steady_clock::duration(kCloseGrace);
  auto done = std::make_shared<base::Notification>();
  core->run([link = core->link, code, reason = std::string(reason), grace, done] {
    link->close(code, reason, grace, [done] { done->notify(); });
  });
  // The network thread cuts the handshake at the grace; the margin covers its scheduling.
  done->waitFor(grace + std::chrono::milliseconds(500));
  std::lock_guard lock(core->mu);
  core->gone = true;
  core->finish();
}

void WebSocket::skipClosingHandshakes() {
  closingHandshakesSkipped.store(true);
}

}  // namespace signaling

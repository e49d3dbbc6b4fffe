#include "rtc/ice/agent.h"

#include <openssl/rand.h>

#include <atomic>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <deque>
#include <map>
#include <mutex>

#include "base/scope_exit.h"
#include "rtc/ice/credentials.h"
#include "rtc/ice/ice_core.h"
#include "rtc/ice/remote_address.h"
#include "rtc/ice/resolver_pool.h"
#include "rtc/ice/stream_transport.h"
#include "rtc/ice/udp_transport.h"

namespace rtc::ice {

namespace {

struct ParsedServer {
  ServerUrl url;
  std::string username;
  std::string credential;
};

// Lets other threads (resolver workers, the trust store's loader) post results only while
// the agent is open: close() shuts it under the lock, so no such thread touches the
// io_context afterwards.
struct ResolveGate {
  std::mutex mu;
  bool open = true;
  asio::io_context* io = nullptr;

  template <class F>
  void post(F f) {
    std::lock_guard lock(mu);
    if (open) asio::post(*io, std::move(f));
  }
};

uint64_t randomTieBreaker() {
  uint64_t v = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v) != 1) std::abort();
  return v;
}

// How long a TCP or TLS connection to a TURN server may take to come up.
constexpr Duration kStreamConnectTimeout = std::chrono::seconds(10);

// What one peer may make us hold: candidates beyond the first ones are ignored, and only a
// few of its names are looked up at a time.
constexpr size_t kMaxRemoteCandidates = IceCore::kMaxSignalledRemotes;
constexpr int kMaxRemoteNameLookups = 4;

// Only mDNS names (RFC 6762: answered on the link, by the peer itself) are looked up. Any
// other name the peer chose would tell a DNS server it controls that we are connecting,
// and could point our checks into our own network; such candidates are ignored.
bool lookupAllowed(std::string_view host) {
  constexpr std::string_view kSuffix = ".local";
  if (host.size() <= kSuffix.size()) return false;
  std::string_view tail = host.substr(host.size() - kSuffix.size());
  for (size_t i = 0; i < tail.size(); ++i) {
    char c = tail[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kSuffix[i]) return false;
  }
  return true;
}

// The address of a looked-up name that checks may go to: a name is no way around the
// rules for addresses. Loopback only when there is nothing else, as it pairs only with
// local candidates on loopback.
std::optional<asio::ip::address> remoteAddressOf(const std::vector<asio::ip::address>& addresses,
                                                 uint16_t port) {
  std::optional<asio::ip::address> loopback;
  for (const auto& a : addresses) {
    if (!usableRemoteAddress(a, port)) continue;
    if (!isLoopbackAddress(a)) return a;
    if (!loopback) loopback = a;
  }
  return loopback;
}

}  // namespace

class Agent::Impl final : public CoreOutput, public std::enable_shared_from_this<Impl> {
 public:
  using LookupDone = std::function<void(Impl&, ResolverPool::Addresses)>;

  Impl(asio::io_context& io, AgentConfig config, AgentCallbacks callbacks,
       std::vector<ParsedServer> servers, Agent* owner)
      : io_(io),
        config_(std::move(config)),
        callbacks_(std::move(callbacks)),
        servers_(std::move(servers)),
        core_(CoreConfig{config_.role, config_.policy, config_.localUfrag, config_.localPassword,
                         randomTieBreaker(), config_.timing, config_.muteChecks,
                         config_.mtuProbeBytes},
              *this),
        timer_(io),
        gate_(std::make_shared<ResolveGate>()),
        owner_(owner) {
    gate_->io = &io;
  }

  template <class F>
  void post(F f) {
    asio::post(io_, [weak = weak_from_this(), f = std::move(f)]() mutable { withAgent(weak, f); });
  }

  // Runs `f` on the agent behind `weak`, guarded, unless the agent is gone.
  template <class F>
  static void withAgent(const std::weak_ptr<Impl>& weak, F&& f) {
    if (auto self = weak.lock()) self->guarded([&] { f(*self); });
  }

  // Runs one handler of the network thread. One that throws (out of memory, a callback's
  // own fault) has left its work half done: the session fails rather than carry on
  // without it.
  template <class F>
  void guarded(F&& f) {
    try {
      f();
    } catch (...) {
      fault();
    }
  }

  void fault() {
    if (closed_) return;
    try {
      doClose();
    } catch (...) {
      closed_ = true;
    }
    try {
      events_.clear();
      stateChanged(ConnectionState::kFailed);
      drain();
    } catch (...) {
      events_.clear();
    }
  }

  // ---- Commands, on the network thread --------------------------------------------------

  void doGather() {
    if (gathering_ || closed_) return;
    gathering_ = true;
    auto now = Clock::now();
    auto addresses = config_.interfaces->enumerate();
    if (addresses.ok()) {
      for (const auto& a : *addresses) openUdp({a.address, 0}, false, now);
    }
    if (udp_.empty()) {
      // No interface known: wildcard sockets still reach servers (reflexive and relay).
      openUdp({asio::ip::address_v4::any(), 0}, true, now);
      openUdp({asio::ip::address_v6::any(), 0}, true, now);
    }
    std::vector<std::pair<ServerId, const ParsedServer*>> starts;
    ServerId id = 0;
    for (const auto& s : servers_) {
      ++id;
      if (s.url.kind == ServerKind::kStun && config_.policy == TransportPolicy::kRelay) continue;
      core_.expectServer(id);
      starts.emplace_back(id, &s);
    }
    core_.startGathering(now);
    for (const auto& start : starts) {
      ServerId server = start.first;
      ParsedServer copy = *start.second;
      bool queued = resolve(ResolverPool::servers(), copy.url.host, copy.url.port,
                            config_.timing.serverLookupTimeout,
                            [server, copy](Impl& self, ResolverPool::Addresses r) {
                              self.onServerResolved(server, copy, std::move(r));
                            });
      if (!queued) core_.serverFailed(server, Clock::now());
    }
    afterCore();
  }

  void openUdp(const TransportAddress& local, bool wildcard, TimePoint now) {
    auto t = UdpTransport::open(io_, local);
    if (!t.ok()) return;
    SocketId id = nextSocket_++;
    udp_[id] = *t;
    (*t)->start([weak = weak_from_this(), id](const TransportAddress& from,
                                              std::span<const uint8_t> bytes) {
      withAgent(weak, [&](Impl& self) {
        self.core_.receive(id, from, bytes, Clock::now());
        self.afterCore();
      });
    });
    TransportAddress bound = (*t)->local();
    core_.addUdpSocket(id, bound, wildcard, now);
  }

  void onServerResolved(ServerId server, const ParsedServer& s,
                        base::Result<std::vector<asio::ip::address>> r) {
    if (closed_) return;
    auto now = Clock::now();
    std::optional<asio::ip::address> chosen;
    if (r.ok()) {
      for (const auto& a : *r) {
        bool haveFamily = s.url.kind == ServerKind::kTurnTcp ||
                          s.url.kind == ServerKind::kTurnTls || udpFor(a).has_value();
        if (haveFamily) {
          chosen = a;
          break;
        }
      }
    }
    if (!chosen) {
      core_.serverFailed(server, now);
      afterCore();
      return;
    }
    TransportAddress address{*chosen, s.url.port};
    switch (s.url.kind) {
      case ServerKind::kStun:
        core_.addStunServer(server, address, now);
        break;
      case ServerKind::kTurnUdp:
        core_.addTurnServer(server, TurnTransport::kUdp, *udpFor(*chosen), address, s.username,
                            s.credential, now);
        break;
      case ServerKind::kTurnTcp:
      case ServerKind::kTurnTls:
        connectStream(server, s, address);
        break;
    }
    afterCore();
  }

  std::optional<SocketId> udpFor(const asio::ip::address& a) const {
    for (const auto& [id, t] : udp_) {
      if (t->local().ip.is_v4() == a.is_v4()) return id;
    }
    return std::nullopt;
  }

  void connectStream(ServerId server, const ParsedServer& s, const TransportAddress& address) {
    bool tls = s.url.kind == ServerKind::kTurnTls;
    std::shared_ptr<TlsClientContext> context;
    if (tls) {
      if (!tls_) {
        // The trust store is read once for the process, off this thread; the connection
        // starts once it is there.
        TlsClientContext::shared([gate = gate_, weak = weak_from_this(), server, s,
                                  address](TlsClientContext::Shared r) {
          gate->post([weak, server, s, address, r = std::move(r)] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            self->guarded([&] {
              if (r.ok()) {
                self->tls_ = *r;
                self->connectStream(server, s, address);
              } else {
                self->core_.serverFailed(server, Clock::now());
              }
              self->afterCore();
            });
          });
        });
        return;
      }
      context = tls_;
    }
    SocketId id = nextSocket_++;
    auto stream = StreamTransport::create(io_, address, context, s.url.host);
    streams_[id] = stream;
    auto weak = weak_from_this();
    StreamTransport::Handlers h;
    TurnTransport transport = tls ? TurnTransport::kTls : TurnTransport::kTcp;
    h.onConnected = [weak, server, id, transport, address, user = s.username,
                     pass = s.credential](base::Error err) {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->guarded([&] {
        auto now = Clock::now();
        if (err) {
          self->streams_.erase(id);
          self->core_.serverFailed(server, now);
        } else {
          self->core_.addTurnServer(server, transport, id, address, user, pass, now);
        }
        self->afterCore();
      });
    };
    h.onFrame = [weak, id, address](std::span<const uint8_t> frame) {
      withAgent(weak, [&](Impl& self) {
        self.core_.receive(id, address, frame, Clock::now());
        self.afterCore();
      });
    };
    h.onClosed = [weak, id] {
      withAgent(weak, [&](Impl& self) {
        self.core_.socketClosed(id, Clock::now());
        self.afterCore();
      });
    };
    stream->connect(std::move(h), kStreamConnectTimeout);
  }

  void doAddRemote(Candidate c) {
    if (closed_) return;
    if (remoteCandidates_ >= kMaxRemoteCandidates) return;
    ++remoteCandidates_;
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(c.address, ec);
    if (!ec) {
      core_.addRemoteCandidate(c, ip, Clock::now());
      afterCore();
      return;
    }
    if (c.port == 0 || !lookupAllowed(c.address)) return;
    if (pendingRemoteNames_ >= kMaxRemoteNameLookups) return;
    bool queued =
        resolve(ResolverPool::remoteNames(), c.address, c.port, config_.timing.remoteLookupTimeout,
                [c](Impl& self, ResolverPool::Addresses r) {
                  --self.pendingRemoteNames_;
                  if (self.closed_) return;
                  auto now = Clock::now();
                  if (r.ok()) {
                    if (auto a = remoteAddressOf(*r, c.port)) {
                      self.core_.addRemoteCandidate(c, *a, now);
                    }
                  }
                  if (self.remoteEndPending_ && self.pendingRemoteNames_ == 0) {
                    self.core_.endOfRemoteCandidates(now);
                  }
                  self.afterCore();
                });
    if (queued) ++pendingRemoteNames_;
  }

  void doEndOfCandidates() {
    if (closed_) return;
    if (pendingRemoteNames_ > 0) {
      remoteEndPending_ = true;
      return;
    }
    core_.endOfRemoteCandidates(Clock::now());
    afterCore();
  }

  // Looks `host` up on `pool`; `done` runs on the network thread with the addresses, or
  // with an error once `limit` has passed even while the lookup is still stuck in the pool
  // (its result is dropped then), and never after the agent closed. False when the pool
  // refused the lookup.
  bool resolve(ResolverPool& pool, const std::string& host, uint16_t port, Duration limit,
               LookupDone done) {
    const uint64_t id = nextLookup_++;
    const TimePoint deadline = Clock::now() + limit;
    auto gate = gate_;
    auto weak = weak_from_this();
    bool queued = pool.lookup(
        lookupOwner_, config_.resolver, host, port, deadline,
        [gate, weak, id](ResolverPool::Addresses result) {
          gate->post([weak, id, result = std::move(result)]() mutable {
            withAgent(weak, [&](Impl& self) { self.finishLookup(id, std::move(result)); });
          });
        });
    if (!queued) return false;
    auto timer = std::make_unique<asio::steady_timer>(io_, deadline);
    timer->async_wait([weak, id](const boost::system::error_code& ec) {
      if (ec) return;
      withAgent(weak, [&](Impl& self) {
        self.finishLookup(id, base::Error::make("cannot resolve host: timed out"));
      });
    });
    lookups_.emplace(id, PendingLookup{std::move(timer), std::move(done)});
    return true;
  }

  // The first of a lookup's answer and its deadline; the other finds nothing.
  void finishLookup(uint64_t id, ResolverPool::Addresses result) {
    auto it = lookups_.find(id);
    if (it == lookups_.end()) return;
    LookupDone done = std::move(it->second.done);
    lookups_.erase(it);
    done(*this, std::move(result));
  }

  void doClose() {
    if (closed_) return;
    closed_ = true;
    core_.close(Clock::now());
    for (auto& [id, s] : streams_) s->closeAfterFlush();
    streams_.clear();
    for (auto& [id, u] : udp_) u->close();
    udp_.clear();
    timer_.cancel();
    events_.clear();
    lookups_.clear();
    ResolverPool::servers().cancel(lookupOwner_);
    ResolverPool::remoteNames().cancel(lookupOwner_);
  }

  // Called on any thread by close(): no callback starts after this returns.
  void shutCallbacks() {
    {
      std::lock_guard lock(gate_->mu);
      gate_->open = false;
    }
    std::lock_guard lock(callbackMu_);
    callbacksClosed_ = true;
    owner_ = nullptr;
  }

  // ---- After every core call: events out, timer re-armed ------------------------------

  void afterCore() {
    drain();
    rearm();
  }

  void drain() {
    if (draining_) return;
    draining_ = true;
    // Cleared however the loop ends: a callback that throws must not leave every later
    // event of the session undelivered.
    base::ScopeExit reset{[this] { draining_ = false; }};
    while (!events_.empty()) {
      auto ev = std::move(events_.front());
      events_.pop_front();
      std::lock_guard lock(callbackMu_);
      if (callbacksClosed_) {
        events_.clear();
        break;
      }
      ev();
    }
    if (events_.empty()) arena_.clear();
  }

  void rearm() {
    if (closed_) return;
    auto deadline = core_.nextDeadline();
    if (!deadline) {
      if (armed_) {
        armed_.reset();
        ++timerGen_;
        timer_.cancel();
      }
      return;
    }
    if (armed_ && *armed_ == *deadline) return;
    armed_ = deadline;
    uint64_t gen = ++timerGen_;
    timer_.expires_at(*deadline);
    timer_.async_wait([weak = weak_from_this(), gen](const boost::system::error_code& ec) {
      if (ec) return;
      auto self = weak.lock();
      if (!self || self->closed_ || gen != self->timerGen_) return;
      self->guarded([&] {
        self->armed_.reset();
        self->core_.tick(Clock::now());
        self->afterCore();
      });
    });
  }

  // ---- CoreOutput ----------------------------------------------------------------------

  void transmit(SocketId socket, const TransportAddress& to,
                std::span<const uint8_t> bytes) override {
    if (auto u = udp_.find(socket); u != udp_.end()) {
      u->second->sendTo(to, bytes);
    } else if (auto s = streams_.find(socket); s != streams_.end()) {
      s->second->write(bytes);
    }
  }
  void transmitJoined(SocketId socket, const TransportAddress& to, std::span<const uint8_t> header,
                      std::span<const uint8_t> body) override {
    if (auto u = udp_.find(socket); u != udp_.end()) {
      u->second->sendTo(to, header, body);
    } else {
      CoreOutput::transmitJoined(socket, to, header, body);
    }
  }
  void localCandidate(const Candidate& c) override {
    events_.push_back([this, c] {
      if (callbacks_.onLocalCandidate) callbacks_.onLocalCandidate(c);
    });
  }
  void gatheringDone() override {
    events_.push_back([this] {
      if (callbacks_.onGatheringDone) callbacks_.onGatheringDone();
    });
  }
  void stateChanged(ConnectionState state) override {
    {
      std::lock_guard lock(snapshotMu_);
      state_ = state;
    }
    events_.push_back([this, state] {
      if (callbacks_.onStateChange) callbacks_.onStateChange(state);
    });
  }
  void selectedPairChanged(const SelectedPair& pair) override {
    {
      std::lock_guard lock(snapshotMu_);
      selected_ = pair;
    }
    events_.push_back([this, pair] {
      if (callbacks_.onSelectedPairChange) callbacks_.onSelectedPairChange(pair);
    });
  }
  void pathMtuProbed(uint16_t bytes, bool carried) override {
    events_.push_back([this, bytes, carried] {
      if (callbacks_.onPathMtuProbed) callbacks_.onPathMtuProbed(bytes, carried);
    });
  }
  void data(std::span<const uint8_t> bytes) override {
    if (draining_ || bytes.size() > UINT32_MAX) {
      // Mid-delivery the arena is being read: a copy of its own instead.
      events_.push_back([this, copy = std::vector<uint8_t>(bytes.begin(), bytes.end())] {
        if (owner_) owner_->deliverUp(copy);
      });
      return;
    }
    // Datagrams wait in one reused buffer rather than one allocation each; the event
    // stays small enough to live inside its std::function.
    const uint64_t at = arena_.size();
    arena_.insert(arena_.end(), bytes.begin(), bytes.end());
    events_.push_back([this, span = at << 32 | bytes.size()] {
      if (owner_) owner_->deliverUp({arena_.data() + (span >> 32), span & 0xffffffffu});
    });
  }

 private:
  // The facade reads the snapshot and drives close() directly.
  friend class Agent;

  asio::io_context& io_;
  AgentConfig config_;
  AgentCallbacks callbacks_;
  std::vector<ParsedServer> servers_;
  IceCore core_;
  asio::steady_timer timer_;
  std::optional<TimePoint> armed_;
  uint64_t timerGen_ = 0;
  std::map<SocketId, std::shared_ptr<UdpTransport>> udp_;
  std::map<SocketId, std::shared_ptr<StreamTransport>> streams_;
  SocketId nextSocket_ = 1;
  std::shared_ptr<TlsClientContext> tls_;
  std::shared_ptr<ResolveGate> gate_;
  const ResolverPool::Owner lookupOwner_ = ResolverPool::newOwner();
  struct PendingLookup {
    std::unique_ptr<asio::steady_timer> deadline;
    LookupDone done;
  };
  std::map<uint64_t, PendingLookup> lookups_;
  uint64_t nextLookup_ = 1;
  bool gathering_ = false;
  bool closed_ = false;
  size_t remoteCandidates_ = 0;
  int pendingRemoteNames_ = 0;
  bool remoteEndPending_ = false;
  std::deque<std::function<void()>> events_;
  std::vector<uint8_t> arena_;  // datagrams of pending data events
  bool draining_ = false;
  std::recursive_mutex callbackMu_;
  bool callbacksClosed_ = false;
  Agent* owner_;
  mutable std::mutex snapshotMu_;
  ConnectionState state_ = ConnectionState::kNew;
  std::optional<SelectedPair> selected_;
  std::atomic<bool> closeRequested_{false};
};

base::Result<std::unique_ptr<Agent>> Agent::create(asio::io_context& io, AgentConfig config,
                                                   AgentCallbacks callbacks) {
  std::vector<ParsedServer> servers;
  for (const auto& server : config.servers) {
    if (server.urls.empty()) return base::Error::make("ICE server has no URL");
    for (const auto& url : server.urls) {
      auto parsed = parseServerUrl(url);
      if (!parsed.ok()) return parsed.error();
      if (parsed->isTurn() && (server.username.empty() || server.credential.empty())) {
        return base::Error::make("TURN server needs a username and a credential");
      }
      servers.push_back({*parsed, server.username, server.credential});
    }
  }
  if (config.localUfrag.empty()) config.localUfrag = generateUfrag();
  if (config.localPassword.empty()) config.localPassword = generatePassword();
  if (!validUfrag(config.localUfrag)) return base::Error::make("ICE ufrag is invalid");
  if (!validPassword(config.localPassword)) return base::Error::make("ICE password is invalid");
  if (!config.resolver) config.resolver = systemResolver();
  for (const auto& s : servers) {
    // Reading the trust store starts now, on a thread of its own.
    if (s.url.kind == ServerKind::kTurnTls) TlsClientContext::shared(nullptr);
  }
  if (!config.interfaces) config.interfaces = systemInterfaces();
  std::unique_ptr<Agent> agent(new Agent());
  agent->impl_ = std::make_shared<Impl>(io, std::move(config), std::move(callbacks),
                                        std::move(servers), agent.get());
  return agent;
}

Agent::~Agent() {
  close();
}

const std::string& Agent::localUfrag() const {
  return impl_->config_.localUfrag;
}
const std::string& Agent::localPassword() const {
  return impl_->config_.localPassword;
}

void Agent::gather() {
  impl_->post([](Impl& self) { self.doGather(); });
}

void Agent::setRemoteCredentials(std::string ufrag, std::string password) {
  // They go into every check we send: values outside the ICE rules are ignored, so the
  // peer cannot choose what bytes those carry.
  if (!validUfrag(ufrag) || !validPassword(password)) return;
  impl_->post([ufrag = std::move(ufrag), password = std::move(password)](Impl& self) mutable {
    if (self.closed_) return;
    self.core_.setRemoteCredentials(std::move(ufrag), std::move(password), Clock::now());
    self.afterCore();
  });
}

void Agent::addRemoteCandidate(Candidate candidate) {
  impl_->post([c = std::move(candidate)](Impl& self) mutable { self.doAddRemote(std::move(c)); });
}

base::Error Agent::addRemoteCandidate(std::string_view line) {
  auto c = parseCandidate(line);
  if (!c.ok()) return c.error();
  addRemoteCandidate(std::move(*c));
  return {};
}

void Agent::endOfRemoteCandidates() {
  impl_->post([](Impl& self) { self.doEndOfCandidates(); });
}

std::optional<SelectedPair> Agent::selectedPair() const {
  std::lock_guard lock(impl_->snapshotMu_);
  return impl_->selected_;
}

ConnectionState Agent::state() const {
  if (impl_->closeRequested_) return ConnectionState::kClosed;
  std::lock_guard lock(impl_->snapshotMu_);
  return impl_->state_;
}

void Agent::close() {
  if (impl_->closeRequested_.exchange(true)) return;
  impl_->shutCallbacks();
  if (impl_->io_.get_executor().running_in_this_thread()) {
    impl_->doClose();
  } else {
    asio::post(impl_->io_, [self = impl_] { self->doClose(); });
  }
}

bool Agent::send(std::span<const uint8_t> data) {
  if (impl_->closed_) return false;
  return impl_->core_.send(data, Clock::now());
}

}  // namespace rtc::ice

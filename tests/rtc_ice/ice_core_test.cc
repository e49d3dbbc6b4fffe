// The ICE logic between two agents on a simulated network with a virtual clock: no
// sockets, no real time.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <set>

#include "rtc/ice/ice_core.h"
#include "rtc/stun/message.h"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

// Builds an address and port pair; make_address throws on text that is not an IP address.
TransportAddress at(const char* ip, uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

class Sim;

// One ICE core wired to the simulator. The core calls back through CoreOutput, and each callback
// only records what it gets, so tests inspect these vectors after running the simulator.
struct Side : CoreOutput {
  Side(Sim& sim, int index, CoreConfig config) : sim(sim), index(index), core(config, *this) {}

  // Defined after Sim, because it forwards into Sim::send and needs the complete class.
  void transmit(SocketId socket, const TransportAddress& to,
                std::span<const uint8_t> bytes) override;
  void localCandidate(const Candidate& c) override {
    candidates.push_back(c);
    // wire trickles candidates through onCandidate; tests clear or replace it to stop or alter
    // trickling.
    if (onCandidate) onCandidate(c);
  }
  void gatheringDone() override { gathered = true; }
  void stateChanged(ConnectionState s) override { states.push_back(s); }
  void selectedPairChanged(const SelectedPair& p) override { pairs.push_back(p); }
  void data(std::span<const uint8_t> b) override { received.emplace_back(b.begin(), b.end()); }
  // One entry per path probe: its size and whether it was answered.
  void pathMtuProbed(uint16_t bytes, bool carried) override { probes.emplace_back(bytes, carried); }

  ConnectionState state() const { return core.state(); }

  Sim& sim;
  int index;
  IceCore core;
  std::function<void(const Candidate&)> onCandidate;
  std::vector<Candidate> candidates;
  bool gathered = false;
  std::vector<ConnectionState> states;
  std::vector<SelectedPair> pairs;
  std::vector<std::vector<uint8_t>> received;
  std::vector<std::pair<uint16_t, bool>> probes;
};

// Sockets have a local address (what the agent bound) and a public one (what the network
// shows, as behind a NAT); a STUN server answers Binding requests with the public one.
class Sim {
 public:
  // Virtual clock; it moves forward only inside run.
  TimePoint now = TimePoint{} + 1h;
  Duration latency = 5ms;
  // Called with the sender's public address and the destination. True drops the datagram before it
  // is captured.
  std::function<bool(const TransportAddress& from, const TransportAddress& to)> drop;
  // Datagrams sent here get a Binding success instead of reaching any side.
  std::optional<TransportAddress> stunServer;
  // Copied into a side's config when add creates it, so it must be set before adding sides.
  uint16_t mtuProbeBytes = 0;  // for sides added later
  size_t maxDatagram = 0;      // larger ones to a peer are sent but lost (0: none)

  // Side i gets ufrag uf<i> and password password-of-side-<i>-xxxx. wire, and the tests that sign
  // by hand, rebuild these strings from the index.
  Side& add(Role role, uint64_t tieBreaker, TransportPolicy policy = TransportPolicy::kAll) {
    CoreConfig c;
    c.role = role;
    c.policy = policy;
    c.ufrag = "uf" + std::to_string(sides_.size());
    c.password = "password-of-side-" + std::to_string(sides_.size()) + "-xxxx";
    c.tieBreaker = tieBreaker;
    // Virtual timings for consent and failure; the consent test's 5 s and 20 s runs are sized
    // against them.
    c.timing.consentInterval = 1s;
    c.timing.disconnectedAfter = 3s;
    c.timing.consentTimeout = 8s;
    c.timing.failTimeout = 5s;
    c.mtuProbeBytes = mtuProbeBytes;
    // Sides live behind unique_ptr, so references already handed out stay valid as more sides are
    // added.
    sides_.push_back(std::make_unique<Side>(*this, static_cast<int>(sides_.size()), c));
    return *sides_.back();
  }
  // The public address is what peers see and what packets are routed by; the core learns only the
  // local one.
  void bind(Side& side, SocketId socket, const TransportAddress& local, const TransportAddress& pub,
            bool wildcard = false) {
    bindings_.push_back({side.index, socket, pub});
    side.core.addUdpSocket(socket, local, wildcard, now);
  }

  // Routes one datagram from a side's socket. A datagram from a socket with no binding is dropped.
  // When a side binds the same socket twice, the last binding supplies the public address that
  // drop and the receiver see.
  void send(int side, SocketId socket, const TransportAddress& to, std::span<const uint8_t> bytes) {
    const Binding* from = nullptr;
    for (const auto& b : bindings_) {
      if (b.side == side && b.socket == socket) from = &b;
    }
    if (!from || (drop && drop(from->pub, to))) return;
    std::vector<uint8_t> copy(bytes.begin(), bytes.end());
    if (stunServer && to == *stunServer) {
      auto req = stun::parse(copy);
      if (!req.ok()) return;
      stun::Message resp(stun::Method::kBinding, stun::MessageClass::kSuccess, req->transactionId);
      // The answer reflects the sender's public address, which is how a side behind the simulated
      // NAT learns a server-reflexive candidate. It comes back to the same socket, from the
      // server's address, after one latency.
      resp.addXorAddress(stun::attr::kXorMappedAddress, from->pub);
      inflight_.emplace(now + latency, Packet{side, socket, to, resp.encode()});
      return;
    }
    // Captured before the size limit applies, so an oversized datagram shows as sent even though
    // no side receives it.
    captured.emplace_back(to, copy);
    if (maxDatagram != 0 && copy.size() > maxDatagram) return;
    for (const auto& b : bindings_) {
      // Delivered to every binding whose public address matches, stamped with the sender's public
      // address. With no match the datagram is lost.
      if (b.pub == to) inflight_.emplace(now + latency, Packet{b.side, b.socket, from->pub, copy});
    }
  }

  // Every packet sent to a peer address, in order.
  std::vector<std::pair<TransportAddress, std::vector<uint8_t>>> captured;

  // Runs until `done` holds or `limit` of virtual time has passed.
  void run(Duration limit, const std::function<bool()>& done = nullptr) {
    // Each pass jumps the clock to the earliest of the limit, the first packet in flight and every
    // side's deadline. A deadline already past counts as now, so it fires at once.
    TimePoint end = now + limit;
    int spins = 0;
    while (now < end && !(done && done())) {
      TimePoint next = end;
      if (!inflight_.empty()) next = std::min(next, inflight_.begin()->first);
      for (auto& s : sides_) {
        if (auto d = s->core.nextDeadline()) next = std::min(next, std::max(*d, now));
      }
      // A pass that leaves the clock where it was is counted. 100000 such passes in a row fail the
      // test as no progress, and the failed ASSERT returns from run.
      if (next == now) {
        ASSERT_LT(++spins, 100000) << "no progress";
      } else {
        spins = 0;
      }
      now = next;
      // All packets due are delivered before any timer due at the same instant fires.
      while (!inflight_.empty() && inflight_.begin()->first <= now) {
        Packet p = std::move(inflight_.begin()->second);
        inflight_.erase(inflight_.begin());
        sides_[p.side]->core.receive(p.socket, p.from, p.bytes, now);
      }
      for (auto& s : sides_) {
        // Only sides whose deadline has come are ticked.
        if (auto d = s->core.nextDeadline(); d && *d <= now) s->core.tick(now);
      }
    }
  }

  // Trickles each side's candidates to the other and exchanges credentials.
  void wire(Side& a, Side& b) {
    // Each side's onCandidate feeds its candidates straight into the other core and parses the
    // address with make_address, so only candidates with IP addresses can be trickled this way.
    for (auto [x, y] : {std::pair{&a, &b}, std::pair{&b, &a}}) {
      Side* to = y;
      x->onCandidate = [this, to](const Candidate& c) {
        to->core.addRemoteCandidate(c, asio::ip::make_address(c.address), now);
      };
    }
    // Rebuilt from the index with the same formula add uses.
    a.core.setRemoteCredentials("uf" + std::to_string(b.index),
                                "password-of-side-" + std::to_string(b.index) + "-xxxx", now);
    b.core.setRemoteCredentials("uf" + std::to_string(a.index),
                                "password-of-side-" + std::to_string(a.index) + "-xxxx", now);
  }

 private:
  struct Binding {
    int side;
    SocketId socket;
    TransportAddress pub;
  };
  struct Packet {
    int side;
    SocketId socket;
    TransportAddress from;
    std::vector<uint8_t> bytes;
  };
  std::vector<std::unique_ptr<Side>> sides_;
  std::vector<Binding> bindings_;
  // Packets keyed by arrival time; the multimap keeps packets with equal times in the order they
  // were sent.
  std::multimap<TimePoint, Packet> inflight_;
};

void Side::transmit(SocketId socket, const TransportAddress& to, std::span<const uint8_t> bytes) {
  sim.send(index, socket, to, bytes);
}

// Both sides must report connected, not just one.
bool connected(Side& a, Side& b) {
  return a.state() == ConnectionState::kConnected && b.state() == ConnectionState::kConnected;
}

// Both report the same path; data flows both ways.
void expectSamePathAndData(Sim& sim, Side& a, Side& b) {
  // Each side's local address must be the other's remote address. Then a ping and a pong are sent;
  // 100 ms of virtual time at 5 ms latency is enough for both to arrive.
  auto pa = a.core.selectedPair();
  auto pb = b.core.selectedPair();
  ASSERT_TRUE(pa && pb);
  EXPECT_EQ(pa->local.address, pb->remote.address);
  EXPECT_EQ(pa->local.port, pb->remote.port);
  EXPECT_EQ(pb->local.address, pa->remote.address);
  const std::vector<uint8_t> ping = {0x17, 0xfe, 1}, pong = {0x17, 0xfe, 2};
  EXPECT_TRUE(a.core.send(ping, sim.now));
  EXPECT_TRUE(b.core.send(pong, sim.now));
  sim.run(100ms);
  ASSERT_FALSE(b.received.empty());
  EXPECT_EQ(b.received.back(), ping);
  ASSERT_FALSE(a.received.empty());
  EXPECT_EQ(a.received.back(), pong);
}

TEST(IceCore, HostCandidatesConnectInEveryRoleSetup) {
  struct Case {
    const char* name;
    Role a, b;
  } cases[] = {
      {"controlling/controlled", Role::kControlling, Role::kControlled},
      {"controlled/controlling", Role::kControlled, Role::kControlling},
      {"both controlling", Role::kControlling, Role::kControlling},
      {"both controlled", Role::kControlled, Role::kControlled},
  };
  // Every mix of roles must converge; the different tie-breakers, 1000 and 2000, let a conflict be
  // resolved.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    auto& a = sim.add(c.a, 1000);
    auto& b = sim.add(c.b, 2000);
    sim.wire(a, b);
    sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
    // a binds two sockets, so it gathers two host candidates, and the first one reported has the
    // higher priority.
    sim.bind(a, 2, at("203.0.113.10", 5001), at("203.0.113.10", 5001));
    sim.bind(b, 1, at("198.51.100.20", 6000), at("198.51.100.20", 6000));
    a.core.startGathering(sim.now);
    b.core.startGathering(sim.now);
    // Host-only gathering completes inside startGathering, before any virtual time passes.
    EXPECT_TRUE(a.gathered && b.gathered);
    ASSERT_EQ(a.candidates.size(), 2u);
    EXPECT_EQ(a.candidates[0].type, CandidateType::kHost);
    EXPECT_GT(a.candidates[0].priority, a.candidates[1].priority);
    sim.run(10s, [&] { return connected(a, b); });
    ASSERT_TRUE(connected(a, b));
    // Exactly one side ends up controlling.
    EXPECT_NE(a.core.role(), b.core.role());
    EXPECT_EQ(a.states.front(), ConnectionState::kChecking);
    // The selected pair is reported once: no switch happens after connecting.
    ASSERT_EQ(a.pairs.size(), 1u);
    EXPECT_EQ(a.pairs[0].local.type, CandidateType::kHost);
    EXPECT_EQ(a.pairs[0].remote.type, CandidateType::kHost);
    expectSamePathAndData(sim, a, b);
  }
}

TEST(IceCore, LearnsPeerReflexiveCandidatesFromChecks) {
  Sim sim;
  auto& a = sim.add(Role::kControlling, 1);
  auto& b = sim.add(Role::kControlled, 2);
  sim.wire(a, b);
  // Cleared after wire, so a learns b only from b's incoming checks; a's candidates still reach b.
  b.onCandidate = nullptr;  // b's candidates never reach a
  sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
  sim.bind(b, 1, at("198.51.100.20", 6000), at("198.51.100.20", 6000));
  a.core.startGathering(sim.now);
  b.core.startGathering(sim.now);
  sim.run(10s, [&] { return connected(a, b); });
  ASSERT_TRUE(connected(a, b));
  EXPECT_EQ(a.core.selectedPair()->remote.type, CandidateType::kPeerReflexive);
  // The candidate arriving late replaces the peer-reflexive entry in the report.
  a.core.addRemoteCandidate(b.candidates[0], asio::ip::make_address("198.51.100.20"), sim.now);
  EXPECT_EQ(a.core.selectedPair()->remote.type, CandidateType::kHost);
  EXPECT_EQ(a.pairs.back().remote.type, CandidateType::kHost);
  expectSamePathAndData(sim, a, b);
}

TEST(IceCore, ChecksAgainAtOnceWhenThePeersCheckArrivesFirst) {
  // a's first check is lost (as when the peer's TURN permission is not there yet); b's
  // check then reaches a, which checks again at once instead of waiting to retransmit.
  Sim sim;
  auto& a = sim.add(Role::kControlling, 1);
  auto& b = sim.add(Role::kControlled, 2);
  sim.wire(a, b);
  sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
  sim.bind(b, 1, at("198.51.100.20", 6000), at("198.51.100.20", 6000));
  int dropped = 0;
  // Drops only the first datagram from a's address; the counter is captured by reference.
  sim.drop = [&](const TransportAddress& from, const TransportAddress&) {
    return from == at("198.51.100.10", 5000) && dropped++ == 0;
  };
  auto start = sim.now;
  a.core.startGathering(sim.now);
  b.core.startGathering(sim.now);
  sim.run(10s, [&] { return connected(a, b); });
  ASSERT_TRUE(connected(a, b));
  // Connecting within one check retransmission timeout shows that a did not wait for its
  // retransmit timer.
  EXPECT_LT(sim.now - start, Timing{}.checkRto);
}

TEST(IceCore, ServerReflexiveOnlyWhenInterfacesAreUnknown) {
  // Side a knows no interface: one wildcard socket, seen publicly through a NAT.
  Sim sim;
  sim.stunServer = at("203.0.113.20", 3478);
  auto& a = sim.add(Role::kControlling, 1);
  auto& b = sim.add(Role::kControlled, 2);
  sim.wire(a, b);
  sim.bind(a, 1, at("0.0.0.0", 5000), at("203.0.113.77", 40000), true);
  sim.bind(b, 1, at("198.51.100.20", 6000), at("198.51.100.20", 6000));
  // Announcing server 7 keeps gathering open until that server answers or fails, so gathered stays
  // false until then.
  a.core.expectServer(7);
  a.core.startGathering(sim.now);
  b.core.startGathering(sim.now);
  EXPECT_FALSE(a.gathered);
  a.core.addStunServer(7, *sim.stunServer, sim.now);
  sim.run(1s, [&] { return a.gathered; });
  ASSERT_TRUE(a.gathered);
  // The wildcard socket yields no host candidate, so the server-reflexive candidate is the only
  // one, with the wildcard as its related address.
  ASSERT_EQ(a.candidates.size(), 1u);
  EXPECT_EQ(a.candidates[0].type, CandidateType::kServerReflexive);
  EXPECT_EQ(a.candidates[0].address, "203.0.113.77");
  EXPECT_EQ(a.candidates[0].relatedAddress, "0.0.0.0");
  sim.run(10s, [&] { return connected(a, b); });
  ASSERT_TRUE(connected(a, b));
  EXPECT_EQ(a.core.selectedPair()->local.type, CandidateType::kServerReflexive);
  expectSamePathAndData(sim, a, b);
}

TEST(IceCore, RelayPolicyGathersNoHostOrReflexiveCandidate) {
  Sim sim;
  sim.stunServer = at("203.0.113.20", 3478);
  // Under relay policy no host or server-reflexive candidate may appear, even with a socket bound
  // and a STUN server present.
  auto& a = sim.add(Role::kControlling, 1, TransportPolicy::kRelay);
  sim.bind(a, 1, at("198.51.100.10", 5000), at("203.0.113.77", 40000));
  a.core.expectServer(1);
  a.core.startGathering(sim.now);
  // The only announced server failing ends gathering with nothing gathered.
  a.core.serverFailed(1, sim.now);  // no TURN server to be had
  EXPECT_TRUE(a.gathered);
  EXPECT_TRUE(a.candidates.empty());
}

TEST(IceCore, ConsentLossDisconnectsThenFailsAndRecoveryReconnects) {
  for (bool recover : {true, false}) {
    SCOPED_TRACE(recover ? "recovers" : "stays silent");
    Sim sim;
    auto& a = sim.add(Role::kControlling, 1);
    auto& b = sim.add(Role::kControlled, 2);
    sim.wire(a, b);
    sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
    sim.bind(b, 1, at("198.51.100.20", 6000), at("198.51.100.20", 6000));
    a.core.startGathering(sim.now);
    b.core.startGathering(sim.now);
    sim.run(10s, [&] { return connected(a, b); });
    ASSERT_TRUE(connected(a, b));
    // Consent checks every second keep the pair alive for 5 s without any data.
    sim.run(5s);  // consent keeps it connected
    EXPECT_EQ(a.state(), ConnectionState::kConnected);

    bool silent = true;
    // All traffic in both directions is dropped while silent holds. The lambda captures it by
    // reference, so clearing it later restores the path.
    sim.drop = [&](const TransportAddress&, const TransportAddress&) { return silent; };
    sim.run(20s, [&] { return a.state() == ConnectionState::kDisconnected; });
    EXPECT_EQ(a.state(), ConnectionState::kDisconnected);
    if (recover) {
      silent = false;
      sim.run(5s, [&] { return a.state() == ConnectionState::kConnected; });
      EXPECT_EQ(a.state(), ConnectionState::kConnected);
    } else {
      sim.run(20s, [&] { return a.state() == ConnectionState::kFailed; });
      EXPECT_EQ(a.state(), ConnectionState::kFailed);
      // Once failed, the core refuses to send data.
      EXPECT_FALSE(a.core.send(std::vector<uint8_t>{0x17}, sim.now));
      // The exact sequence shows that no state is skipped or repeated.
      EXPECT_EQ(a.states, (std::vector<ConnectionState>{
                              ConnectionState::kChecking, ConnectionState::kConnected,
                              ConnectionState::kDisconnected, ConnectionState::kFailed}));
    }
  }
}

// The selected pair is probed once with a padded check: answered where the path carries
// it, reported lost where it does not, and either way the connection holds.
TEST(IceCore, ProbesTheSelectedPathWithOnePaddedCheck) {
  struct Case {
    const char* name;
    size_t largest;    // the path loses larger datagrams (0: none)
    bool remoteRelay;  // the controlling side learns the other's candidate as a relay
    uint16_t probeA, probeB;
  } cases[] = {
      {"open path", 0, false, 1452, 1452},
      {"narrow path", 1300, false, 1452, 1452},
      {"relayed at one end", 0, true, 1404, 1452},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    // Set before add, because add copies it into each side's config.
    sim.mtuProbeBytes = 1452;
    auto& a = sim.add(Role::kControlling, 1);
    auto& b = sim.add(Role::kControlled, 2);
    sim.wire(a, b);
    // a learns b's candidates marked as relay; in the expected values this makes a's probe 1404
    // bytes while b's stays 1452.
    if (c.remoteRelay) {
      b.onCandidate = [&](Candidate cand) {
        cand.type = CandidateType::kRelay;
        a.core.addRemoteCandidate(cand, asio::ip::make_address(cand.address), sim.now);
      };
    }
    sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
    sim.bind(b, 1, at("198.51.100.20", 6000), at("198.51.100.20", 6000));
    // 1300 lies below both probe sizes, so every probe is captured but then dropped.
    sim.maxDatagram = c.largest;
    a.core.startGathering(sim.now);
    b.core.startGathering(sim.now);
    sim.run(10s, [&] { return connected(a, b); });
    ASSERT_TRUE(connected(a, b));
    sim.run(3s);
    const bool carried = c.largest == 0;
    EXPECT_EQ(a.probes, (std::vector<std::pair<uint16_t, bool>>{{c.probeA, carried}}));
    EXPECT_EQ(b.probes, (std::vector<std::pair<uint16_t, bool>>{{c.probeB, carried}}));
    size_t probesSent = 0;
    for (const auto& [to, bytes] : sim.captured) {
      // Only probes exceed 1000 bytes here; ordinary checks and data are smaller.
      if (bytes.size() > 1000) {
        ++probesSent;
        EXPECT_TRUE(bytes.size() == c.probeA || bytes.size() == c.probeB) << bytes.size();
        auto m = stun::parse(bytes);
        ASSERT_TRUE(m.ok());
        // A probe must carry no attribute a peer is required to understand, and it must not
        // nominate a pair.
        EXPECT_TRUE(m->unknownRequired().empty());
        EXPECT_FALSE(m->has(stun::attr::kUseCandidate));
      }
    }
    // When the path carries probes, each side sends one, 2 in all. When it does not, each side's
    // probe goes out three times, 6 in all.
    EXPECT_EQ(probesSent, carried ? 2u : 6u);  // each side's, and its retransmissions
    EXPECT_EQ(a.state(), ConnectionState::kConnected);
    EXPECT_EQ(b.state(), ConnectionState::kConnected);
    expectSamePathAndData(sim, a, b);
  }
}

TEST(IceCore, FailsWhenNoPairCanWork) {
  struct Case {
    const char* name;
    bool endOfCandidates;
    bool wrongPassword;
  } cases[] = {
      {"unreachable, end of candidates", true, false},
      {"unreachable, no end of candidates", false, false},
      {"wrong remote password", true, true},
  };
  // Sides are not wired. Credentials and one remote candidate are set by hand, so b's candidate
  // reaches a with either an address where nothing is bound or a password b will not accept.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    auto& a = sim.add(Role::kControlling, 1);
    auto& b = sim.add(Role::kControlled, 2);
    sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
    sim.bind(b, 1, at("198.51.100.20", 6000), at("198.51.100.20", 6000));
    a.core.startGathering(sim.now);
    b.core.startGathering(sim.now);
    a.core.setRemoteCredentials(
        "uf1", c.wrongPassword ? "not-the-password-of-b-x" : "password-of-side-1-xxxx", sim.now);
    b.core.setRemoteCredentials("uf0", "password-of-side-0-xxxx", sim.now);
    Candidate remote = b.candidates[0];
    auto ip = asio::ip::make_address(c.wrongPassword ? "198.51.100.20" : "192.0.2.99");
    a.core.addRemoteCandidate(remote, ip, sim.now);
    // Without end of candidates, failure must still come, through the 5 s fail timeout within the
    // 60 s run.
    if (c.endOfCandidates) a.core.endOfRemoteCandidates(sim.now);
    sim.run(60s, [&] { return a.state() == ConnectionState::kFailed; });
    EXPECT_EQ(a.state(), ConnectionState::kFailed);
    // A failed core reports no selected pair.
    EXPECT_FALSE(a.core.selectedPair());
  }
}

// A request that does not prove it knows our password gets no answer at all: its source may
// be forged.
TEST(IceCore, AnswersOnlyAuthenticChecks) {
  const auto peer = at("198.51.100.30", 7000);
  // The username is a's ufrag, then the remote ufrag. Requests whose local ufrag, password,
  // username or fingerprint cannot be checked get silence. An authenticated request with the wrong
  // remote ufrag, no priority or a role conflict gets error 401, 400 or 487.
  struct Case {
    const char* name;
    std::string username;
    std::string key;
    bool fingerprint;
    bool priority;
    bool controlledTieBreaker;  // the peer claims the controlled role with a larger value
    std::optional<int> want;    // 0: success; an error code; nullopt: silence
  } cases[] = {
      {"authentic", "uf0:ufX", "password-of-side-0-xxxx", true, true, false, 0},
      {"unknown local ufrag", "nope:ufX", "password-of-side-0-xxxx", true, true, false,
       std::nullopt},
      {"no username", "", "password-of-side-0-xxxx", true, true, false, std::nullopt},
      {"wrong remote ufrag", "uf0:other", "password-of-side-0-xxxx", true, true, false, 401},
      {"wrong password", "uf0:ufX", "password-of-someone-else", true, true, false, std::nullopt},
      {"no priority", "uf0:ufX", "password-of-side-0-xxxx", true, false, false, 400},
      {"no fingerprint", "uf0:ufX", "password-of-side-0-xxxx", false, true, false, std::nullopt},
      {"role conflict", "uf0:ufX", "password-of-side-0-xxxx", true, true, true, 487},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Sim sim;
    // a is controlled with tie-breaker 1000; the role-conflict case also claims controlled, with
    // 2000.
    auto& a = sim.add(Role::kControlled, 1000);
    sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
    a.core.startGathering(sim.now);
    a.core.setRemoteCredentials("ufX", "remote-password-0123456", sim.now);
    stun::Message m(stun::Method::kBinding, stun::MessageClass::kRequest, stun::newTransactionId());
    if (!c.username.empty()) m.addString(stun::attr::kUsername, c.username);
    if (c.priority) m.addUint32(stun::attr::kPriority, 1234);
    if (c.controlledTieBreaker) {
      m.addUint64(stun::attr::kIceControlled, 2000);
    } else {
      m.addUint64(stun::attr::kIceControlling, 99);
    }
    // Signed with the given key; only a's own password authenticates the request.
    std::vector<uint8_t> key(c.key.begin(), c.key.end());
    // Fed straight to the core on socket 1 as if it came from peer, bypassing routing; replies
    // still pass through Sim::send and are captured.
    a.core.receive(1, peer, m.encode(key, c.fingerprint), sim.now);
    std::optional<stun::Message> reply;
    std::vector<uint8_t> replyBytes;
    // Keeps the last captured datagram to peer that carries this request's transaction id.
    for (auto& [to, bytes] : sim.captured) {
      if (to != peer) continue;
      auto parsed = stun::parse(bytes);
      if (parsed.ok() && parsed->transactionId == m.transactionId) {
        reply = *parsed;
        replyBytes = bytes;
      }
    }
    if (!c.want) {
      EXPECT_FALSE(reply);
      continue;
    }
    ASSERT_TRUE(reply);
    const std::string pw = "password-of-side-0-xxxx";
    if (*c.want == 0) {
      EXPECT_EQ(reply->cls, stun::MessageClass::kSuccess);
      EXPECT_EQ(reply->getXorAddress(stun::attr::kXorMappedAddress), peer);
      // A success is signed with a's own password and reflects the address the request came from.
      EXPECT_TRUE(reply->verifyIntegrity(replyBytes, std::vector<uint8_t>(pw.begin(), pw.end())));
      EXPECT_TRUE(reply->hasFingerprint());
    } else {
      EXPECT_EQ(reply->cls, stun::MessageClass::kError);
      ASSERT_TRUE(reply->getErrorCode());
      EXPECT_EQ(reply->getErrorCode()->code, *c.want);
    }
  }
}

// A peer that sends thousands of candidates makes the core hold only the first ones, and a
// few places stay for addresses learnt from its checks, which are answered either way.
TEST(IceCore, HoldsABoundedNumberOfRemoteCandidates) {
  Sim sim;
  auto& a = sim.add(Role::kControlled, 1000);
  sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
  a.core.startGathering(sim.now);
  a.core.setRemoteCredentials("ufX", "remote-password-0123456", sim.now);
  Candidate c;
  c.foundation = "1";
  c.priority = 100;
  c.type = CandidateType::kHost;
  // 2000 candidates that differ only in port, from 10000 to 11999.
  for (int i = 0; i < 2000; ++i) {
    c.port = static_cast<uint16_t>(10000 + i);
    a.core.addRemoteCandidate(c, asio::ip::make_address("203.0.113.5"), sim.now);
  }
  // Only the first kMaxSignalledRemotes candidates are kept.
  EXPECT_EQ(a.core.remoteCount(), IceCore::kMaxSignalledRemotes);
  c.port = 10000;  // known already: no new entry
  a.core.addRemoteCandidate(c, asio::ip::make_address("203.0.113.5"), sim.now);
  EXPECT_EQ(a.core.remoteCount(), IceCore::kMaxSignalledRemotes);

  const std::string pw = "password-of-side-0-xxxx";
  const std::vector<uint8_t> key(pw.begin(), pw.end());
  size_t answered = 0;
  // Sixty signed checks from distinct source ports must each get a success, while the count of
  // remotes stops at kMaxRemotes.
  for (int i = 0; i < 60; ++i) {
    const auto from = at("192.0.2.7", static_cast<uint16_t>(20000 + i));
    stun::Message m(stun::Method::kBinding, stun::MessageClass::kRequest, stun::newTransactionId());
    m.addString(stun::attr::kUsername, "uf0:ufX");
    m.addUint32(stun::attr::kPriority, 1234);
    m.addUint64(stun::attr::kIceControlling, 99);
    // Cleared each round, so only this request's replies are scanned.
    sim.captured.clear();
    a.core.receive(1, from, m.encode(key, true), sim.now);
    for (auto& [to, bytes] : sim.captured) {
      auto reply = stun::parse(bytes);
      if (to == from && reply.ok() && reply->transactionId == m.transactionId &&
          reply->cls == stun::MessageClass::kSuccess) {
        ++answered;
      }
    }
  }
  EXPECT_EQ(answered, 60u);
  EXPECT_EQ(a.core.remoteCount(), IceCore::kMaxRemotes);
}

// The peer chooses its candidates' addresses: checks, with bytes it partly chose, never go
// to this host's own services, to a whole network, or to port 0; private and link-local
// addresses are still checked. Loopback is reached only from a local candidate on loopback.
TEST(IceCore, ChecksOnlyGoWhereAPeerCanBe) {
  // Refused: loopback, unspecified and 0.x addresses, multicast, broadcast, port 0, and the
  // IPv4-mapped forms of these. Checked: public, private, link-local and IPv6 documentation
  // addresses.
  struct Case {
    const char* ip;
    uint16_t port;
    bool checked;
  } cases[] = {
      {"127.0.0.1", 5000, false},
      {"127.1.2.3", 5000, false},
      {"0.0.0.0", 5000, false},
      {"0.1.2.3", 5000, false},
      {"224.0.0.251", 5353, false},
      {"239.255.255.250", 1900, false},
      {"255.255.255.255", 5000, false},
      {"198.51.100.30", 0, false},
      {"::1", 5000, false},
      {"::", 5000, false},
      {"ff02::fb", 5353, false},
      {"ff0e::1", 5000, false},
      {"::ffff:127.0.0.1", 5000, false},
      {"::ffff:0.0.0.0", 5000, false},
      {"::ffff:224.0.0.1", 5000, false},
      {"::ffff:255.255.255.255", 5000, false},
      {"198.51.100.30", 5000, true},
      {"192.168.1.20", 5000, true},
      {"10.1.2.3", 5000, true},
      {"169.254.7.7", 5000, true},
      {"fe80::7", 5000, true},
      {"2001:db8::30", 5000, true},
  };
  Sim sim;
  auto& a = sim.add(Role::kControlling, 1);
  auto& b = sim.add(Role::kControlled, 2);
  sim.wire(a, b);
  // b's candidates do not reach a, so a's checks go only to the table's addresses.
  b.onCandidate = nullptr;
  sim.bind(a, 1, at("198.51.100.10", 5000), at("198.51.100.10", 5000));
  // An IPv6 socket as well, so IPv6 candidates have a local candidate of their family to pair
  // with.
  sim.bind(a, 2, at("2001:db8::10", 5000), at("2001:db8::10", 5000));
  a.core.startGathering(sim.now);
  int foundation = 0;
  for (const auto& c : cases) {
    Candidate cand;
    cand.foundation = std::to_string(++foundation);  // none waits frozen behind another
    cand.priority = 2130706431;
    cand.address = c.ip;
    cand.port = c.port;
    a.core.addRemoteCandidate(cand, asio::ip::make_address(c.ip), sim.now);
  }
  // 10 s of virtual time lets every allowed pair be checked.
  sim.run(10s);
  std::set<TransportAddress> reached;
  // Collects every destination a sent to, whatever the packet.
  for (const auto& [to, bytes] : sim.captured) reached.insert(to);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ip);
    EXPECT_EQ(reached.count(at(c.ip, c.port)), c.checked ? 1u : 0u);
  }

  // Both ends on loopback, as an owner may set up on purpose: they connect.
  Sim local;
  auto& x = local.add(Role::kControlling, 1);
  auto& y = local.add(Role::kControlled, 2);
  local.wire(x, y);
  // With local candidates on loopback, loopback remotes are allowed.
  local.bind(x, 1, at("127.0.0.1", 5000), at("127.0.0.1", 5000));
  local.bind(y, 1, at("127.0.0.1", 6000), at("127.0.0.1", 6000));
  x.core.startGathering(local.now);
  y.core.startGathering(local.now);
  local.run(10s, [&] { return connected(x, y); });
  EXPECT_TRUE(connected(x, y));
}

}  // namespace
}  // namespace rtc::ice

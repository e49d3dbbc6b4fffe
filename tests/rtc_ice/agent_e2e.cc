// Agents on real sockets inside the test network: host-only, relay-only through coturn
// over UDP, TCP and TLS, and the failure cases.
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "tests/rtc_ice/coturn_fixture.h"

namespace rtc::ice::testing {
namespace {

const std::vector<uint8_t> kPing = {0x17, 0xfe, 0xfd, 'p', 'i', 'n', 'g'};
const std::vector<uint8_t> kPong = {0x17, 0xfe, 0xfd, 'p', 'o', 'n', 'g'};

void expectDataBothWays(TestAgent& a, TestAgent& b) {
  ASSERT_TRUE(a.send(kPing));
  ASSERT_TRUE(b.waitReceived(1));
  EXPECT_EQ(b.received()[0], kPing);
  ASSERT_TRUE(b.send(kPong));
  ASSERT_TRUE(a.waitReceived(1));
  EXPECT_EQ(a.received()[0], kPong);
}

// coturn logs each release: the TURN tests follow them.
class AgentE2E : public CoturnSuite<true> {};

TEST_F(AgentE2E, HostOnlyConnectsAndCarriesData) {
  TestAgent a(net_, hostConfig(Role::kControlling, "198.51.100.10"));
  TestAgent b(net_, hostConfig(Role::kControlled, "198.51.100.20"));
  ASSERT_TRUE(connectAgents(a, b));
  for (TestAgent* t : {&a, &b}) {
    auto pair = t->agent().selectedPair();
    ASSERT_TRUE(pair);
    EXPECT_EQ(pair->local.type, CandidateType::kHost);
    EXPECT_EQ(pair->remote.type, CandidateType::kHost);
    EXPECT_EQ(pair->local.transport, "udp");
    EXPECT_EQ(pair->remote.transport, "udp");
    EXPECT_TRUE(pair->localRelayProtocol.empty());
  }
  EXPECT_EQ(a.agent().selectedPair()->local.address, "198.51.100.10");
  EXPECT_EQ(a.agent().selectedPair()->remote.address, "198.51.100.20");
  expectDataBothWays(a, b);
  // close() is idempotent and leaves nothing to send with.
  a.agent().close();
  a.agent().close();
  EXPECT_EQ(a.agent().state(), ConnectionState::kClosed);
  EXPECT_FALSE(a.send(kPing));
}

TEST_F(AgentE2E, HostOnlyWithTheSystemInterfaces) {
  auto ca = hostConfig(Role::kControlling, "");
  auto cb = hostConfig(Role::kControlled, "");
  ca.interfaces = cb.interfaces = nullptr;  // getifaddrs: every test address
  TestAgent a(net_, ca);
  TestAgent b(net_, cb);
  ASSERT_TRUE(connectAgents(a, b));
  EXPECT_GE(a.candidates().size(), 6u);
  for (const auto& c : a.candidates()) {
    EXPECT_EQ(c.type, CandidateType::kHost);
    EXPECT_NE(c.address, "127.0.0.1");
  }
  expectDataBothWays(a, b);
}

AgentConfig relayConfig(Role role, const std::string& ip, const std::string& url) {
  auto c = hostConfig(role, ip);
  c.policy = TransportPolicy::kRelay;
  c.servers = {{{url}, kTurnUser, kTurnPassword}};
  return c;
}

TEST_F(AgentE2E, RelayOnlyThroughCoturnOverEachTransport) {
  struct Case {
    const char* url;
    const char* protocol;
  } cases[] = {
      {"turn:turn.quillop.test:3478?transport=udp", "udp"},
      {"turn:turn.quillop.test:3478?transport=tcp", "tcp"},
      {"turns:turn.quillop.test:5349", "tls"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    TestAgent a(net_, relayConfig(Role::kControlling, "198.51.100.10", c.url));
    TestAgent b(net_, relayConfig(Role::kControlled, "198.51.100.20", c.url));
    ASSERT_TRUE(connectAgents(a, b));
    for (TestAgent* t : {&a, &b}) {
      ASSERT_TRUE(t->waitGathered());
      auto cands = t->candidates();
      ASSERT_EQ(cands.size(), 1u);
      EXPECT_EQ(cands[0].type, CandidateType::kRelay);
      EXPECT_EQ(cands[0].address, "203.0.113.20");
      auto pair = t->agent().selectedPair();
      ASSERT_TRUE(pair);
      EXPECT_EQ(pair->local.type, CandidateType::kRelay);
      EXPECT_EQ(pair->remote.type, CandidateType::kRelay);
      EXPECT_EQ(pair->localRelayProtocol, c.protocol);
    }
    expectDataBothWays(a, b);
  }
}

// coturn's sessions: those it allocated, and those released (Refresh with lifetime 0).
// Counted per session, as an earlier test's releases may still be reaching the log.
struct CoturnSessions {
  std::set<std::string> allocated, released;
};

CoturnSessions coturnSessions() {
  std::ifstream log(std::string(std::getenv("QC_NETNS_DIR")) + "/coturn.log");
  CoturnSessions out;
  for (std::string line; std::getline(log, line);) {
    auto at = line.find("session ");
    if (at == std::string::npos) continue;
    auto end = line.find(':', at);
    if (end == std::string::npos) continue;
    std::string id = line.substr(at + 8, end - at - 8);
    if (line.compare(end, 6, ": new,") == 0) out.allocated.insert(id);
    if (line.find("refreshed") != std::string::npos && line.find("lifetime=0") != std::string::npos)
      out.released.insert(id);
  }
  return out;
}

TEST_F(AgentE2E, CloseReleasesTheTurnAllocation) {
  for (const char* url : {"turn:turn.quillop.test?transport=udp",
                          "turn:turn.quillop.test?transport=tcp", "turns:turn.quillop.test"}) {
    SCOPED_TRACE(url);
    const auto before = coturnSessions().allocated;
    TestAgent a(net_, relayConfig(Role::kControlling, "198.51.100.10", url));
    a.agent().gather();
    ASSERT_TRUE(a.waitGathered());
    ASSERT_EQ(a.candidates().size(), 1u);
    std::vector<std::string> ours;
    for (int i = 0; i < 100 && ours.empty(); ++i) {
      for (const auto& id : coturnSessions().allocated) {
        if (!before.count(id)) ours.push_back(id);
      }
      if (ours.empty()) std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(ours.size(), 1u);
    a.agent().close();
    bool released = false;
    for (int i = 0; i < 100 && !released; ++i) {
      std::this_thread::sleep_for(20ms);
      released = coturnSessions().released.count(ours[0]) > 0;
    }
    EXPECT_TRUE(released);
  }
}

TEST_F(AgentE2E, GathersReflexiveAndRelayFromSeveralServersAtOnce) {
  auto c = hostConfig(Role::kControlling, "198.51.100.10");
  c.servers = {{{"stun:stun.quillop.test"}, "", ""},
               {{"turn:turn.quillop.test", "turns:turn.quillop.test"}, kTurnUser, kTurnPassword}};
  TestAgent a(net_, c);
  a.agent().gather();
  ASSERT_TRUE(a.waitGathered());
  std::multiset<CandidateType> types;
  for (const auto& cand : a.candidates()) types.insert(cand.type);
  // No translation here: the reflexive address equals the host one and is not repeated.
  EXPECT_EQ(types.count(CandidateType::kHost), 1u);
  EXPECT_EQ(types.count(CandidateType::kServerReflexive), 0u);
  EXPECT_EQ(types.count(CandidateType::kRelay), 2u);
}

TEST_F(AgentE2E, EnumerationFailureLeavesReflexiveAndRelayCandidates) {
  auto c = hostConfig(Role::kControlling, "");
  c.interfaces = std::make_shared<StaticInterfaces>(std::vector<std::string>{}, true);
  c.servers = {{{"stun:stun.quillop.test"}, "", ""},
               {{"turn:turn.quillop.test"}, kTurnUser, kTurnPassword}};
  TestAgent a(net_, c);
  TestAgent b(net_, hostConfig(Role::kControlled, "198.51.100.20"));
  ASSERT_TRUE(connectAgents(a, b));
  ASSERT_TRUE(a.waitGathered());
  std::set<CandidateType> types;
  for (const auto& cand : a.candidates()) types.insert(cand.type);
  EXPECT_EQ(types,
            (std::set<CandidateType>{CandidateType::kServerReflexive, CandidateType::kRelay}));
  expectDataBothWays(a, b);
}

TEST_F(AgentE2E, ServerFailuresEndGatheringWithoutACandidate) {
  // A UDP socket that swallows everything: a TURN server that does not answer.
  asio::io_context io;
  asio::ip::udp::socket silent(io, {asio::ip::make_address("203.0.113.99"), 3478});
  struct Case {
    const char* name;
    const char* url;
    const char* password;
    std::function<void(MapResolver&)> resolver;
  } cases[] = {
      {"wrong credentials", "turn:turn.quillop.test", "not-the-password", nullptr},
      {"server does not answer", "turn:other.quillop.test:3478", kTurnPassword, nullptr},
      {"TLS name mismatch", "turns:other.quillop.test:5349", kTurnPassword,
       // other.quillop.test leads to coturn, whose certificate does not name it. Its TLS
       // port also speaks plain TCP: any fallback would produce a relay candidate.
       [](MapResolver& r) { r.overrides["other.quillop.test"] = {"203.0.113.20"}; }},
      {"resolver refuses the name", "turn:turn.quillop.test?transport=tcp", kTurnPassword,
       [](MapResolver& r) { r.refused.insert("turn.quillop.test"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto config = relayConfig(Role::kControlling, "198.51.100.10", c.url);
    config.servers[0].credential = c.password;
    auto resolver = std::make_shared<MapResolver>();
    if (c.resolver) c.resolver(*resolver);
    config.resolver = resolver;
    TestAgent a(net_, config);
    a.agent().gather();
    ASSERT_TRUE(a.waitGathered());
    EXPECT_TRUE(a.candidates().empty());
  }
}

TEST_F(AgentE2E, PeerThatStopsAnsweringDisconnectsThenFails) {
  TestAgent a(net_, hostConfig(Role::kControlling, "198.51.100.10"));
  auto b = std::make_unique<TestAgent>(net_, hostConfig(Role::kControlled, "198.51.100.20"));
  ASSERT_TRUE(connectAgents(a, *b));
  b.reset();  // closes b's sockets: a's consent checks go unanswered
  ASSERT_TRUE(a.waitState(ConnectionState::kFailed));
  auto states = a.states();
  EXPECT_EQ(states, (std::vector<ConnectionState>{
                        ConnectionState::kChecking, ConnectionState::kConnected,
                        ConnectionState::kDisconnected, ConnectionState::kFailed}));
}

TEST_F(AgentE2E, UnresolvableRemoteNamesAreIgnored) {
  TestAgent a(net_, hostConfig(Role::kControlling, "198.51.100.10"));
  TestAgent b(net_, hostConfig(Role::kControlled, "198.51.100.20"));
  // An mDNS name first: it cannot be resolved here and must not stop the rest.
  ASSERT_TRUE(a.agent()
                  .addRemoteCandidate(
                      "candidate:9 1 udp 2130706431 1f2e3d4c-0000-4000-8000-000000000000.local "
                      "5000 typ host")
                  .ok());
  ASSERT_TRUE(connectAgents(a, b));
  expectDataBothWays(a, b);
}

// A hostile answer names a service of this host, by address or by an mDNS name that
// resolves to it, with the best priority there is: no check reaches the service, and the
// peer's real candidates still connect.
TEST_F(AgentE2E, ChecksNeverReachAServiceOfThisHost) {
  asio::io_context io;
  asio::ip::udp::socket service(io, {asio::ip::make_address("127.0.0.1"), 0});
  const std::string port = std::to_string(service.local_endpoint().port());
  auto config = hostConfig(Role::kControlling, "198.51.100.10");
  auto resolver = std::make_shared<MapResolver>();
  resolver->overrides["service.local"] = {"0.0.0.0", "127.0.0.1"};
  config.resolver = resolver;
  TestAgent a(net_, config);
  TestAgent b(net_, hostConfig(Role::kControlled, "198.51.100.20"));
  for (const char* host : {"127.0.0.1", "service.local"}) {
    ASSERT_TRUE(a.agent()
                    .addRemoteCandidate(std::string("candidate:9 1 udp 4294967295 ") + host + " " +
                                        port + " typ host")
                    .ok());
  }
  ASSERT_TRUE(connectAgents(a, b));
  expectDataBothWays(a, b);
  service.non_blocking(true);
  std::array<uint8_t, 2048> buffer;
  boost::system::error_code ec;
  service.receive(asio::buffer(buffer), 0, ec);
  EXPECT_EQ(ec, asio::error::would_block);
}

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

// Thousands of named candidates cost no thread each: names other than mDNS ones are never
// looked up, the rest wait their turn on the shared resolver, and the peer's own checks
// still find it once the candidate budget is spent.
TEST_F(AgentE2E, AFloodOfNamedCandidatesCostsNoThreadEach) {
  TestAgent a(net_, hostConfig(Role::kControlling, "198.51.100.10"));
  TestAgent b(net_, hostConfig(Role::kControlled, "198.51.100.20"));
  const size_t before = threadCount();
  for (int i = 0; i < 3000; ++i) {
    const char* domain = i % 2 == 0 ? ".example" : ".local";
    ASSERT_TRUE(a.agent()
                    .addRemoteCandidate("candidate:9 1 udp 2130706431 x" + std::to_string(i) +
                                        domain + " 9 typ host")
                    .ok());
  }
  // The shared resolver's workers at most, whatever the timing.
  EXPECT_LE(threadCount(), before + 2);
  ASSERT_TRUE(connectAgents(a, b));
  expectDataBothWays(a, b);
  EXPECT_LE(threadCount(), before + 2);
}

}  // namespace
}  // namespace rtc::ice::testing

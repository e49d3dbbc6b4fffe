// Our agent against aioice, an independent ICE implementation, in both roles.
#include <gtest/gtest.h>

#include <cstdlib>

#include "tests/rtc_ice/coturn_fixture.h"

namespace rtc::ice::testing {
namespace {

// Runs inside the test network with coturn up; outside it, SetUp skips the test.
class AioiceE2E : public CoturnSuite<> {};

TEST_F(AioiceE2E, ConnectsAndEchoesInBothRoles) {
  struct Case {
    const char* name;
    Role ours;
    bool relay;
  } cases[] = {
      {"host, we control", Role::kControlling, false},
      {"host, aioice controls", Role::kControlled, false},
      {"relay, we control", Role::kControlling, true},
      {"relay, aioice controls", Role::kControlled, true},
  };
  // Each case starts its own aioice child and its own agent, so nothing carries over between
  // roles.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The child is given the role opposite ours, so exactly one side controls. Its host address
    // differs from ours.
    std::vector<std::string> argv = {QC_PYTHON, QC_SOURCE_DIR "/tests/rtc_ice/aioice_peer.py",
                                     c.ours == Role::kControlling ? "controlled" : "controlling",
                                     "--host", "198.51.100.20"};
    auto config = hostConfig(c.ours, "198.51.100.10");
    if (c.relay) {
      // In relay cases both ends use the same TURN server and relay only, so the selected pair
      // must join two relay candidates.
      for (const char* a : {"--turn", "turn.quillop.test:3478", "--turn-user", kTurnUser,
                            "--turn-password", kTurnPassword, "--relay"}) {
        argv.push_back(a);
      }
      config.policy = TransportPolicy::kRelay;
      config.servers = {{{"turn:turn.quillop.test"}, kTurnUser, kTurnPassword}};
    }
    ChildProcess peer(argv);
    TestAgent ours(net_, config);
    // Our candidates and end of candidates go to the child as text lines.
    ours.forwardTo([&](const Candidate& cand) { peer.writeLine("cand " + formatCandidate(cand)); },
                   [&] { peer.writeLine("end"); });
    ASSERT_TRUE(
        peer.writeLine("cred " + ours.agent().localUfrag() + " " + ours.agent().localPassword()));
    // Reads the child's lines until it sends end. A cred line holds ufrag and password, split at
    // the first space after the prefix; a cand line holds one candidate; other lines are ignored.
    for (;;) {
      auto line = peer.readLine(10s);
      ASSERT_TRUE(line) << "aioice gave no candidates";
      if (*line == "end") break;
      if (line->rfind("cred ", 0) == 0) {
        auto sp = line->find(' ', 5);
        ours.agent().setRemoteCredentials(line->substr(5, sp - 5), line->substr(sp + 1));
      } else if (line->rfind("cand ", 0) == 0) {
        EXPECT_TRUE(ours.agent().addRemoteCandidate(line->substr(5)).ok()) << *line;
      }
    }
    // Gathering starts only after the child has finished, so our candidates reach it after all of
    // its own have arrived here.
    ours.agent().endOfRemoteCandidates();
    ours.agent().gather();
    ASSERT_TRUE(ours.waitState(ConnectionState::kConnected));
    auto done = peer.readLine(10s);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->rfind("connected", 0), 0u) << *done;

    auto pair = ours.agent().selectedPair();
    ASSERT_TRUE(pair);
    auto want = c.relay ? CandidateType::kRelay : CandidateType::kHost;
    EXPECT_EQ(pair->local.type, want);
    EXPECT_EQ(pair->remote.type, want);

    // The child echoes what it receives, so the first message back must equal these bytes.
    const std::vector<uint8_t> ping = {0x17, 0xfe, 0xfd, 'e', 'c', 'h', 'o'};
    ASSERT_TRUE(ours.send(ping));
    ASSERT_TRUE(ours.waitReceived(1));
    EXPECT_EQ(ours.received()[0], ping);
    peer.writeLine("quit");
  }
}

}  // namespace
}  // namespace rtc::ice::testing

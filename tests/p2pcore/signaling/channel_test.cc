/*
 * Tests how a Session handles signaling. It sends its offer and then the queued local candidates
 * through a fake socket. It checks each incoming frame (close, error, answer, candidate, path)
 * against the ticket's transport policy, holds remote candidates until an answer arrives, then
 * hands them to a fake peer in order, and reports a terminal outcome when the signal reader ends.
 * Both fakes append to one shared call log, so the tests can compare the exact order of calls
 * across peer and socket. SessionTestAccess reads private session state such as the offer flag,
 * queue counts and the terminal channel.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2pcore/errors.h"
#include "p2pcore/session/path.h"
#include "p2pcore/session/session.h"
#include "p2pcore/signaling/candidate_policy.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/session_fakes.h"

namespace p2pcore {
namespace {

using testing::CallLog;
using testing::codeCause;
using testing::CodeCause;
using testing::FakePeer;
using testing::FakeSocket;

const std::string kHost = "candidate:1 1 udp 2122260223 192.0.2.10 50000 typ host";
// kSrflx has no "candidate:" prefix; the policy check and the session still accept it, as the last
// FrameOutcomes case and the queued-order test show.
const std::string kSrflx = "2 1 udp 1686052607 198.51.100.7 40000 typ srflx raddr 0.0.0.0 rport 0";
const std::string kRelay = "candidate:3 1 udp 41885695 203.0.113.5 3478 typ relay";
// Log entry a session records when it writes a close frame; ReaderEndings checks that no ending
// writes one back.
const std::string kCloseWrite = R"(socket.write {"type":"close"})";

SignalFrame frameOf(std::string type) {
  SignalFrame f;
  f.type = std::move(type);
  return f;
}
SignalFrame answer(std::string sdp) {
  SignalFrame f = frameOf("answer");
  f.sdp = std::move(sdp);
  return f;
}
// mid and index default to "0" and 0; passing std::nullopt builds a candidate without them, which
// the fake peer logs as "-".
SignalFrame candidate(std::string line, std::optional<std::string> mid = "0",
                      std::optional<uint16_t> index = 0) {
  SignalFrame f = frameOf("candidate");
  f.candidate = IceCandidate{std::move(line), std::move(mid), index};
  return f;
}
SignalFrame errorFrame(std::string code) {
  SignalFrame f = frameOf("error");
  f.code = std::move(code);
  return f;
}
// Builds a minimal SDP with one data-channel media section whose only candidate is the given line,
// so answer validation has exactly that candidate to check against the policy.
std::string sdpWith(const std::string& candidateLine) {
  return "v=0\no=- 1 1 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP "
         "webrtc-datachannel\na=" +
         candidateLine + "\n";
}

struct SignalTest : ::testing::Test {
  // make reads the peer and socket members when it is called, so a loop that replaces them first
  // gets a session wired to the new fakes; the config must complete without error before the
  // session is built.
  std::shared_ptr<Session> make(const SessionTicket& ticket = testing::directTicket()) {
    auto config = completeConfig(testing::baseConfig());
    EXPECT_TRUE(config.ok());
    return std::make_shared<Session>(ticket, *config, peer, socket);
  }
  // Filters the shared log by prefix, so one test can look only at peer calls or only at socket
  // writes.
  std::vector<std::string> callsStartingWith(const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : log->calls()) {
      if (c.starts_with(prefix)) out.push_back(c);
    }
    return out;
  }

  // Each fake is built with the log that exists at that moment, so loops that replace log also
  // rebuild the fakes whose calls they check.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>(log);
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>(log);
};

// The candidate line is parsed before the policy name is checked: an unparsable line gives the
// candidate error even with an empty policy, while a valid host line with an empty or lower-case
// policy gives the policy error. Only relay candidates are refused under DIRECT_ONLY (host, srflx
// and tcp prflx pass), and TURN_ONLY accepts relay alone.
TEST_F(SignalTest, CandidatePolicy) {
  const struct {
    std::string candidate;
    std::string policy;
    std::string want;
  } cases[] = {
      {kHost, "DIRECT_ONLY", ""},
      {kSrflx, "DIRECT_ONLY", ""},
      {"4 1 tcp 1 192.0.2.1 9 typ prflx tcptype active", "DIRECT_ONLY", ""},
      {kRelay, "DIRECT_ONLY", "DIRECT_ONLY does not permit remote relay candidates"},
      {kRelay, "TURN_ONLY", ""},
      {kHost, "TURN_ONLY", "TURN_ONLY permits only remote relay candidates"},
      {kRelay, "turn_only", "transport policy is invalid"},
      {kHost, "", "transport policy is invalid"},
      {"candidate:1 1 udp", "DIRECT_ONLY", "invalid remote ICE candidate"},
      {"", "", "invalid remote ICE candidate"},
  };
  // An empty error text means the candidate passes under that policy.
  for (const auto& c : cases) {
    EXPECT_EQ(validateRemoteCandidatePolicy(c.candidate, c.policy).text(), c.want)
        << c.candidate << " " << c.policy;
  }
}

// With dataPathPolicy and protocolVersion blanked, the offer leaves out those keys but still
// carries the direct ticket's transport policy and profile. The queued local candidates follow the
// offer in the order they were queued.
TEST_F(SignalTest, OfferGoesFirstThenEarlyCandidatesInOrder) {
  SessionTicket ticket = testing::directTicket();
  ticket.dataPathPolicy = "";
  ticket.protocolVersion = "";
  auto s = make(ticket);
  SessionTestAccess::queueLocalCandidate(*s, {"candidate:a", "0", 0});
  SessionTestAccess::queueLocalCandidate(*s, {"candidate:b", "1", 1});
  // A falsy error means every write succeeded.
  ASSERT_FALSE(s->sendOfferAndCandidates(base::Context::background(), "v=0"));
  EXPECT_EQ(log->calls(),
            (std::vector<std::string>{
                R"(socket.write {"type":"offer","sdp":"v=0","transportPolicy":"DIRECT_ONLY",)"
                R"("profile":"REMOTEOPS_COMPATIBILITY"})",
                R"(socket.write {"type":"candidate","candidate":{"candidate":"candidate:a",)"
                R"("sdpMid":"0","sdpMLineIndex":0}})",
                R"(socket.write {"type":"candidate","candidate":{"candidate":"candidate:b",)"
                R"("sdpMid":"1","sdpMLineIndex":1}})"}));
  // Only after a full success is the offer marked sent and the local queue drained.
  EXPECT_TRUE(SessionTestAccess::offerSent(*s));
  EXPECT_EQ(SessionTestAccess::queuedLocalCount(*s), 0u);
}

// failWriteAt counts writes from 1, and the failing write is still logged. At 1 the offer itself
// fails and nothing counts as sent; at 3 the offer and candidate:a go out before candidate:b
// fails, so the offer is marked sent yet both candidates stay queued.
TEST_F(SignalTest, OfferWriteFailures) {
  const struct {
    const char* name;
    int failWriteAt;
    bool offerSent;
  } cases[] = {
      {"offer fails: nothing sent, queue kept", 1, false},
      {"early candidate fails: queue kept whole", 3, true},
  };
  for (const auto& c : cases) {
    // A fresh log and socket per case restart the write count that failWriteAt is matched against.
    log = std::make_shared<CallLog>();
    socket = std::make_shared<FakeSocket>(log);
    auto s = make();
    SessionTestAccess::queueLocalCandidate(*s, {"candidate:a", "0", 0});
    SessionTestAccess::queueLocalCandidate(*s, {"candidate:b", "0", 0});
    socket->failWriteAt = c.failWriteAt;
    base::Error err = s->sendOfferAndCandidates(base::Context::background(), "v=0");
    EXPECT_EQ(err.text(), "signaling write failed") << c.name;
    EXPECT_EQ(SessionTestAccess::offerSent(*s), c.offerSent) << c.name;
    EXPECT_EQ(SessionTestAccess::queuedLocalCount(*s), 2u) << c.name;
    // The log length equals failWriteAt, which shows the session stops writing at the first
    // failure.
    EXPECT_EQ(log->calls().size(), static_cast<size_t>(c.failWriteAt)) << c.name;
  }
}

// Each case replays its "before" frames, which must all succeed, then checks the code and cause
// for the frame under test. It also checks whether an answer is now set, and that setRemoteAnswer
// reached the peer exactly once when one is set and never otherwise. Remote error codes are
// relayed with an empty cause only when they are non-empty, upper-case, at most 64 characters, and
// not one of the session's own SDK_ or IPC_ codes. Frame types are matched case-sensitively, and
// "offer" is outgoing only. Candidates are checked for presence and a 2048-byte limit when they
// arrive, but are parsed against the policy only once an answer exists.
TEST_F(SignalTest, FrameOutcomes) {
  // 1 letter plus 63 digits makes 64 characters, the longest accepted remote code; the
  // 65-character case appends one more digit.
  const std::string code64 = "A" + std::string(63, '9');
  const struct {
    const char* name;
    SessionTicket ticket;
    std::vector<SignalFrame> before;  // each must pass
    SignalFrame frame;
    CodeCause want;
    bool answerSet;
  } cases[] = {
      {"close",
       testing::directTicket(),
       {},
       frameOf("close"),
       {"SDK_CONNECTION_CLOSED", "remote closed session"},
       false},
      {"valid remote code relayed without cause",
       testing::directTicket(),
       {},
       errorFrame("DEVICE_BUSY_2"),
       {"DEVICE_BUSY_2", ""},
       false},
      {"64-character code", testing::directTicket(), {}, errorFrame(code64), {code64, ""}, false},
      {"65-character code",
       testing::directTicket(),
       {},
       errorFrame(code64 + "9"),
       {"SDK_PROTOCOL_VIOLATION", "remote error code is invalid"},
       false},
      {"lower-case code",
       testing::directTicket(),
       {},
       errorFrame("Device_BUSY"),
       {"SDK_PROTOCOL_VIOLATION", "remote error code is invalid"},
       false},
      {"empty code",
       testing::directTicket(),
       {},
       errorFrame(""),
       {"SDK_PROTOCOL_VIOLATION", "remote error code is invalid"},
       false},
      {"core code",
       testing::directTicket(),
       {},
       errorFrame("SDK_CONNECT_TIMEOUT"),
       {"SDK_PROTOCOL_VIOLATION", "remote error code is invalid"},
       false},
      {"process code",
       testing::directTicket(),
       {},
       errorFrame("IPC_PROTOCOL_MISMATCH"),
       {"SDK_PROTOCOL_VIOLATION", "remote error code is invalid"},
       false},
      {"empty type",
       testing::directTicket(),
       {},
       frameOf(""),
       {"SDK_PROTOCOL_VIOLATION", "unknown signaling frame type"},
       false},
      {"type matched case-sensitively",
       testing::directTicket(),
       {},
       frameOf("Close"),
       {"SDK_PROTOCOL_VIOLATION", "unknown signaling frame type"},
       false},
      {"outgoing-only type",
       testing::directTicket(),
       {},
       frameOf("offer"),
       {"SDK_PROTOCOL_VIOLATION", "unknown signaling frame type"},
       false},
      {"answer applied", testing::directTicket(), {}, answer(sdpWith(kHost)), {}, true},
      {"empty answer",
       testing::directTicket(),
       {},
       answer(""),
       {"SDK_PROTOCOL_VIOLATION", "invalid or repeated answer"},
       false},
      {"second identical answer",
       testing::directTicket(),
       {answer(sdpWith(kHost))},
       answer(sdpWith(kHost)),
       {"SDK_PROTOCOL_VIOLATION", "invalid or repeated answer"},
       true},
      {"unparsable answer",
       testing::directTicket(),
       {},
       answer("garbage"),
       {"SDK_PROTOCOL_VIOLATION", "invalid remote SDP"},
       false},
      {"relay in a direct answer",
       testing::directTicket(),
       {},
       answer(sdpWith(kRelay)),
       {"SDK_PROTOCOL_VIOLATION", "DIRECT_ONLY does not permit remote relay candidates"},
       false},
      {"host in a relay answer",
       testing::turnTicket(),
       {},
       answer(sdpWith(kHost)),
       {"SDK_PROTOCOL_VIOLATION", "TURN_ONLY permits only remote relay candidates"},
       false},
      {"relay answer for TURN_ONLY", testing::turnTicket(), {}, answer(sdpWith(kRelay)), {}, true},
      {"queued relay candidate rejected at the answer",
       testing::directTicket(),
       {candidate(kHost), candidate(kRelay)},
       answer(sdpWith(kHost)),
       {"SDK_PROTOCOL_VIOLATION", "DIRECT_ONLY does not permit remote relay candidates"},
       true},
      {"queued unparsable candidate rejected at the answer",
       testing::directTicket(),
       {candidate("nonsense")},
       answer(sdpWith(kHost)),
       {"SDK_PROTOCOL_VIOLATION", "invalid remote ICE candidate"},
       true},
      {"candidate absent",
       testing::directTicket(),
       {},
       frameOf("candidate"),
       {"SDK_PROTOCOL_VIOLATION", "invalid ICE candidate"},
       false},
      {"candidate empty",
       testing::directTicket(),
       {},
       candidate(""),
       {"SDK_PROTOCOL_VIOLATION", "invalid ICE candidate"},
       false},
      {"candidate over 2048 bytes",
       testing::directTicket(),
       {},
       candidate(kHost + std::string(2049 - kHost.size(), 'x')),
       {"SDK_PROTOCOL_VIOLATION", "invalid ICE candidate"},
       false},
      {"candidate of 2048 bytes queued",
       testing::directTicket(),
       {},
       candidate(kHost + std::string(2048 - kHost.size(), 'x')),
       {},
       false},
      {"relay candidate after a direct answer",
       testing::directTicket(),
       {answer(sdpWith(kHost))},
       candidate(kRelay),
       {"SDK_PROTOCOL_VIOLATION", "DIRECT_ONLY does not permit remote relay candidates"},
       true},
      {"srflx without prefix after a direct answer",
       testing::directTicket(),
       {answer(sdpWith(kHost))},
       candidate(kSrflx),
       {},
       true},
  };
  // Only the log and peer are rebuilt, because these cases assert on peer calls and nothing here
  // writes to the socket.
  for (const auto& c : cases) {
    log = std::make_shared<CallLog>();
    peer = std::make_shared<FakePeer>(log);
    auto s = make(c.ticket);
    for (const auto& f : c.before) ASSERT_FALSE(s->handleSignal(f)) << c.name;
    EXPECT_EQ(codeCause(s->handleSignal(c.frame)), c.want) << c.name;
    EXPECT_EQ(SessionTestAccess::answerSet(*s), c.answerSet) << c.name;
    // In the queued-candidate cases the count is 1 and answerSet is true: the answer reached the
    // peer before a queued candidate failed the frame. In the repeated-answer case the first
    // answer stays set.
    EXPECT_EQ(callsStartingWith("peer.setRemoteAnswer").size(), c.answerSet ? 1u : 0u) << c.name;
  }
}

// When the peer refuses the answer, the session reports a protocol violation of its own instead of
// the peer's message and leaves the answer unset.
TEST_F(SignalTest, PeerRejections) {
  auto s = make();
  peer->answerErr = base::Error::make("bad fingerprint");
  EXPECT_EQ(codeCause(s->handleSignal(answer(sdpWith(kHost)))),
            (CodeCause{"SDK_PROTOCOL_VIOLATION", "invalid remote answer"}));
  EXPECT_FALSE(SessionTestAccess::answerSet(*s));
  peer->answerErr = {};
  // Because the refused answer was not recorded, a second answer is still accepted once the peer
  // stops failing.
  ASSERT_FALSE(s->handleSignal(answer(sdpWith(kHost))));
  // After the answer, a candidate the peer refuses is reported as an invalid remote ICE candidate.
  peer->candidateErr = base::Error::make("no such media section");
  EXPECT_EQ(codeCause(s->handleSignal(candidate(kHost))),
            (CodeCause{"SDK_PROTOCOL_VIOLATION", "invalid remote ICE candidate"}));
}

// Candidates that arrive before the answer are held back from the peer, then applied in arrival
// order right after setRemoteAnswer. Later candidates go straight through.
TEST_F(SignalTest, QueuedCandidatesApplyInOrderAfterTheAnswer) {
  auto s = make();
  ASSERT_FALSE(s->handleSignal(candidate(kHost, "0", 0)));
  ASSERT_FALSE(s->handleSignal(candidate(kSrflx, std::nullopt, std::nullopt)));
  EXPECT_TRUE(callsStartingWith("peer.addRemoteCandidate").empty());
  ASSERT_FALSE(s->handleSignal(answer(sdpWith(kHost))));
  // An empty mid is passed on as empty (logged "mid="), which is distinct from an absent mid
  // (logged "mid=-").
  ASSERT_FALSE(s->handleSignal(candidate(kHost, "", 3)));
  EXPECT_EQ(callsStartingWith("peer."),
            (std::vector<std::string>{"peer.setRemoteAnswer " + sdpWith(kHost),
                                      "peer.addRemoteCandidate " + kHost + " mid=0 index=0",
                                      "peer.addRemoteCandidate " + kSrflx + " mid=- index=-",
                                      "peer.addRemoteCandidate " + kHost + " mid= index=3"}));
}

// Before the answer, the queue takes at most 64 candidates and at most 65536 bytes in total. The
// fourth case is 31 × 2048 + 1024 + 1025 = 65537 bytes across only 33 candidates, so the byte
// limit trips and the count limit does not.
TEST_F(SignalTest, RemoteCandidateQueueLimits) {
  // A valid host candidate padded with an extension attribute to `n` bytes.
  auto sized = [](size_t n) {
    // The pad is " ext " (5 bytes) plus n − size − 5 x's, giving exactly n bytes; for example, n =
    // 2048 yields 2048. An n not above kHost's length returns kHost unchanged.
    return n <= kHost.size() ? kHost : kHost + " ext " + std::string(n - kHost.size() - 5, 'x');
  };
  const struct {
    const char* name;
    std::vector<size_t> sizes;  // all but the last must be queued
    bool lastQueued;
  } cases[] = {
      {"64 candidates", std::vector<size_t>(64, kHost.size()), true},
      {"65th candidate", std::vector<size_t>(65, kHost.size()), false},
      {"exactly 65536 bytes", std::vector<size_t>(32, 2048), true},
      {"one byte more",
       [] {
         std::vector<size_t> v(32, 2048);
         v.back() = 1024;
         v.push_back(1025);
         return v;
       }(),
       false},
  };
  for (const auto& c : cases) {
    auto s = make();
    // Every candidate except the last must queue without error; the last one alone decides the
    // case.
    for (size_t i = 0; i + 1 < c.sizes.size(); ++i) {
      ASSERT_FALSE(s->handleSignal(candidate(sized(c.sizes[i])))) << c.name << " " << i;
    }
    const CodeCause want =
        c.lastQueued ? CodeCause{}
                     : CodeCause{"SDK_PROTOCOL_VIOLATION", "too many queued ICE candidates"};
    EXPECT_EQ(codeCause(s->handleSignal(candidate(sized(c.sizes.back())))), want) << c.name;
  }
  // After the answer the limits no longer apply.
  auto s = make();
  // With the answer set, candidates are no longer queued, so 100 candidates of 2048 bytes pass
  // both the 64-count and 65536-byte limits.
  ASSERT_FALSE(s->handleSignal(answer(sdpWith(kHost))));
  for (int i = 0; i < 100; ++i) ASSERT_FALSE(s->handleSignal(candidate(sized(2048))));
}

// A device that floods candidates is held to one budget per session, the answer's own
// candidates and the queued ones included; the policy still fails the session past it.
TEST_F(SignalTest, RemoteCandidatesPerSessionAreCapped) {
  // Varying the port keeps each candidate line distinct.
  auto hostAt = [](int i) {
    return "candidate:1 1 udp 2122260223 192.0.2.10 " + std::to_string(10000 + i) + " typ host";
  };
  std::string sdp = sdpWith(hostAt(0));
  // The answer carries 30 host candidates: index 0 from sdpWith plus 29 more appended as a= lines.
  for (int i = 1; i < 30; ++i) sdp += "a=" + hostAt(i) + "\n";
  auto s = make();
  for (int i = 0; i < 20; ++i) ASSERT_FALSE(s->handleSignal(candidate(hostAt(100 + i))));
  ASSERT_FALSE(s->handleSignal(answer(sdp)));
  // Past the budget, extra candidates are dropped without error: 30 from the answer, 20 queued and
  // 50 later ones make the 100 the peer receives.
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(s->handleSignal(candidate(hostAt(200 + i))));
  // 30 in the answer, then 70 of the queued and later ones.
  EXPECT_EQ(callsStartingWith("peer.addRemoteCandidate").size(), 70u);
  // A relay candidate still fails under DIRECT_ONLY even after the budget is spent, so the policy
  // is checked before the budget drops anything.
  EXPECT_EQ(codeCause(s->handleSignal(candidate(kRelay))).code, "SDK_PROTOCOL_VIOLATION");
}

TEST_F(SignalTest, PathFramesSetAndClearTheAgentPair) {
  auto s = make();
  auto path = [](std::string p, std::string local, std::string remote, std::string proto) {
    SignalFrame f = frameOf("path");
    f.path = std::move(p);
    f.localCandidateType = std::move(local);
    f.remoteCandidateType = std::move(remote);
    f.protocol = std::move(proto);
    return f;
  };
  // The session's own local pair is set first, so the agent's path reports are judged against it.
  const CandidatePair local = reportedPair("direct", "host", "srflx", "udp");
  s->update([&](Snapshot& snap) { snap.localPair = local; }, {});
  // A direct report with a srflx/host pair is stored as the agent pair and sets the path to
  // kDirect.
  ASSERT_FALSE(s->handleSignal(path("direct", "srflx", "host", "udp")));
  EXPECT_EQ(s->snapshot().agentPair, (reportedPair("direct", "srflx", "host", "udp")));
  EXPECT_EQ(s->snapshot().path, PathState::kDirect);
  // A "direct" report whose local type is relay contradicts itself; it clears the agent pair and
  // resets the path to kUnknown without failing the session.
  ASSERT_FALSE(s->handleSignal(path("direct", "relay", "host", "udp")));
  EXPECT_FALSE(s->snapshot().agentPair.has_value());
  EXPECT_EQ(s->snapshot().path, PathState::kUnknown);
  // A relay report is stored as the agent pair, but the path stays kUnknown.
  ASSERT_FALSE(s->handleSignal(path("relay", "relay", "relay", "tcp")));
  EXPECT_EQ(s->snapshot().agentPair, (reportedPair("relay", "relay", "relay", "tcp")));
  EXPECT_EQ(s->snapshot().path, PathState::kUnknown);
}

// readSignals consumes socket->incoming until the socket ends. Every case must end with done
// notified, a terminal error already waiting, and no close frame written back. The "socket ends"
// message uses odd-case keys, so it decodes as a candidate that is queued; the ending then comes
// only from the socket closing. The oversized message fails decoding before its unknown type "x"
// matters. JSON null decodes to an empty type. A remote close yields kClosed, and every failure
// yields kFailed.
TEST_F(SignalTest, ReaderEndings) {
  const struct {
    const char* name;
    std::vector<std::string> messages;
    bool closeBeforeEnd;  // the session shuts itself down before the socket ends
    ConnectionState state;
    CodeCause want;
  } cases[] = {
      {"close frame",
       {R"({"type":"close"})"},
       false,
       ConnectionState::kClosed,
       {"SDK_CONNECTION_CLOSED", "remote closed session"}},
      {"socket ends",
       {R"({"TYPE":"candidate","Candidate":{"candidate":"x"}})"},
       false,
       ConnectionState::kFailed,
       {"SDK_SIGNALING_FAILED", "signaling connection closed"}},
      {"not JSON",
       {"{"},
       false,
       ConnectionState::kFailed,
       {"SDK_PROTOCOL_VIOLATION", "invalid signaling frame"}},
      {"oversized",
       {R"({"type":"x","sdp":")" + std::string(65536, 'a') + R"("})"},
       false,
       ConnectionState::kFailed,
       {"SDK_PROTOCOL_VIOLATION", "invalid signaling frame"}},
      {"JSON null",
       {"null"},
       false,
       ConnectionState::kFailed,
       {"SDK_PROTOCOL_VIOLATION", "unknown signaling frame type"}},
      {"remote error",
       {R"({"type":"error","code":"DEVICE_GONE"})"},
       false,
       ConnectionState::kFailed,
       {"DEVICE_GONE", ""}},
      {"own shutdown ends the read silently",
       {},
       true,
       ConnectionState::kClosed,
       {"SDK_CONNECTION_CLOSED", "closed by client"}},
  };
  for (const auto& c : cases) {
    log = std::make_shared<CallLog>();
    socket = std::make_shared<FakeSocket>(log);
    auto s = make();
    socket->incoming = c.messages;
    if (c.closeBeforeEnd) {
      // The session closes itself without a close frame on the wire.
      socket->beforeEnd = [&] {
        s->shutdown(makeError(kSdkConnectionClosed, "closed by client"), ConnectionState::kClosed,
                    false);
      };
    }
    s->readSignals();
    ASSERT_TRUE(s->done().notified()) << c.name;
    EXPECT_EQ(s->snapshot().state, c.state) << c.name;
    // tryReceive does not wait, so the terminal value must already have been sent by the time
    // readSignals returns.
    auto terminal = SessionTestAccess::terminal(*s).tryReceive();
    ASSERT_TRUE(terminal.has_value()) << c.name;
    EXPECT_EQ(codeCause(*terminal), c.want) << c.name;
    EXPECT_TRUE(callsStartingWith(kCloseWrite).empty()) << c.name;
  }
}

}  // namespace
}  // namespace p2pcore

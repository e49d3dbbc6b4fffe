/*
 * Drives each callback the session installs on its peer connection and DataChannel, one event per
 * table row, and checks the resulting shutdown error, connection state and logged transport calls.
 * CallbackHarness builds a Session over a fake peer, channel and socket, attaches the channel and
 * calls installCallbacks, so events fired on the fakes reach the session's handlers. The peer and
 * socket write into one shared CallLog. Rows may first send the offer or also apply an answer,
 * because candidate handling and failure mapping depend on how far signaling has gone. Later tests
 * cover throws inside handlers, candidates queued before the offer, single delivery of the open
 * event, and handlers firing after the session is gone.
 */
#include <gtest/gtest.h>

#include <functional>
#include <new>
#include <string>

#include "p2pcore/errors.h"
#include "p2pcore/session/session.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/gateway_fakes.h"
#include "tests/p2pcore/tunnel/fakes.h"

namespace p2pcore {
namespace {

using testing::CallLog;
using testing::CodeCause;
using testing::codeCause;
using testing::FakeDataChannel;
using testing::FakePeer;
using testing::FakeSocket;
using testing::logged;

// Log patterns for the close frame on the signaling socket and for candidate frames.
const std::string kCloseWrite = R"(socket.write {"type":"close"})";
// Stops after the type field so it matches any candidate frame, whatever its payload; the bare
// "socket.write" pattern below shows that logged matches part of an entry.
const std::string kCandidateWrite = R"(socket.write {"type":"candidate")";

// A session with its callbacks installed on fake stack pieces.
struct CallbackHarness {
  // turn selects the TURN ticket instead of the direct one, which sets the transport policy that
  // candidates and failures are judged by. The channel is attached before installCallbacks runs.
  explicit CallbackHarness(bool turn) {
    session = std::make_shared<Session>(turn ? testing::turnTicket() : testing::directTicket(),
                                        testing::completedConfig(), peer, socket);
    session->setDataChannel(channel);
    session->installCallbacks();
  }
  // ASSERT_FALSE treats an empty error as success, so any error return from sending the offer
  // fails the test. Candidates fired before this point are queued rather than written.
  void offerSent() {
    ASSERT_FALSE(session->sendOfferAndCandidates(base::Context::background(), "v=0\n"));
  }
  // Feeds a minimal answer through handleSignal, moving the session past the answer point; for
  // example, a Direct ICE failure maps to SDK_DIRECT_UNAVAILABLE only after it.
  void answerApplied() {
    SignalFrame answer;
    answer.type = "answer";
    answer.sdp =
        "v=0\no=- 2 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP "
        "webrtc-datachannel\n";
    ASSERT_FALSE(session->handleSignal(answer));
  }
  // The error shutdown reported, waiting for a shutdown started on a task of its own.
  std::optional<base::Error> terminalError(bool expectShutdown) {
    // Shutdown may finish on another task, so this waits up to kScriptWait for done; without the
    // wait, tryReceive could run before the terminal error is sent. On timeout nothing is returned
    // and the caller's assertion fails.
    if (expectShutdown && !session->done().waitFor(testing::kScriptWait)) return std::nullopt;
    return SessionTestAccess::terminal(*session).tryReceive();
  }

  // The peer and socket share this log, so the order of their calls can be checked across both.
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>(log);
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>();
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>(log);
  std::shared_ptr<Session> session;
};

TEST(CallbacksTest, EachEventAndWhatItDoesToTheSession) {
  using State = StackConnectionState;
  // An empty want code means the event must leave the session running; every calls entry must
  // appear in the log and no absent entry may.
  struct Row {
    std::string name;
    bool turn;
    std::function<void(CallbackHarness&)> prepare;
    std::function<void(CallbackHarness&)> fire;
    CodeCause want;  // {"", ""}: no shutdown
    ConnectionState state;
    std::vector<std::string> calls;
    std::vector<std::string> absent;
  };
  // Builds a fire step that reports one gathered local candidate line.
  auto local = [](std::string line) {
    return
        [line](CallbackHarness& h) { h.peer->fireLocalCandidate(testing::localCandidate(line)); };
  };
  auto state = [](State s) { return [s](CallbackHarness& h) { h.peer->fireState(s); }; };
  auto offer = [](CallbackHarness& h) { h.offerSent(); };
  auto answered = [](CallbackHarness& h) {
    h.offerSent();
    h.answerApplied();
  };
  // Empty CodeCause, marking rows where no shutdown is expected.
  const CodeCause kept;
  const Row rows[] = {
      {"local relay candidate, Direct",
       false,
       offer,
       local(testing::kLocalRelayLine),
       {"SDK_PATH_POLICY_FAILED", "local candidate violates transport policy"},
       ConnectionState::kFailed,
       {kCloseWrite},
       {kCandidateWrite}},
      {"local host candidate, TURN",
       true,
       offer,
       local(testing::kLocalHost),
       {"SDK_PATH_POLICY_FAILED", "local candidate violates transport policy"},
       ConnectionState::kFailed,
       {kCloseWrite},
       {kCandidateWrite}},
      {"unreadable local candidate",
       false,
       offer,
       local("candidate:garbage"),
       {"SDK_PATH_POLICY_FAILED", "local candidate violates transport policy"},
       ConnectionState::kFailed,
       {kCloseWrite},
       {kCandidateWrite}},
      {"local candidate before the offer is queued",
       false,
       nullptr,
       local(testing::kLocalHost),
       kept,
       ConnectionState::kSignaling,
       {},
       {"socket.write"}},
      {"local candidate after the offer is sent",
       false,
       offer,
       local(testing::kLocalHost),
       kept,
       ConnectionState::kSignaling,
       {R"(socket.write {"type":"candidate","candidate":{"candidate":")" + testing::kLocalHost +
        R"(","sdpMid":"0","sdpMLineIndex":0}})"},
       {}},
      {"end of gathering",
       false,
       offer,
       [](CallbackHarness& h) { h.peer->fireLocalCandidate(std::nullopt); },
       kept,
       ConnectionState::kSignaling,
       {},
       {kCandidateWrite}},
      {"local candidate write fails",
       false,
       [](CallbackHarness& h) {
         h.offerSent();
         // The offer is the first write, so failing the second hits the candidate frame; the row
         // then expects no close frame afterwards.
         h.socket->failWriteAt = 2;
       },
       local(testing::kLocalHost),
       {"SDK_SIGNALING_FAILED", "signaling write failed"},
       ConnectionState::kFailed,
       {},
       {kCloseWrite}},
      {"failed after the answer, Direct",
       false,
       answered,
       state(State::kFailed),
       {"SDK_DIRECT_UNAVAILABLE", "ICE_FAILED"},
       ConnectionState::kFailed,
       {"peer.close"},
       {kCloseWrite}},
      {"failed before the answer, Direct",
       false,
       offer,
       state(State::kFailed),
       {"SDK_CONNECTION_CLOSED", "WebRTC connection failed"},
       ConnectionState::kFailed,
       {},
       {kCloseWrite}},
      {"failed after the answer, TURN",
       true,
       [](CallbackHarness& h) {
         h.offerSent();
         h.answerApplied();
       },
       state(State::kFailed),
       {"SDK_CONNECTION_CLOSED", "WebRTC connection failed"},
       ConnectionState::kFailed,
       {},
       {kCloseWrite}},
      {"peer connection closed",
       false,
       answered,
       state(State::kClosed),
       {"SDK_CONNECTION_CLOSED", "WebRTC connection closed"},
       ConnectionState::kClosed,
       {"socket.close 1000 P2P session closed"},
       {kCloseWrite}},
      {"DataChannel closed",
       false,
       answered,
       [](CallbackHarness& h) { h.channel->fireClose(); },
       {"SDK_CONNECTION_CLOSED", "DataChannel closed"},
       ConnectionState::kClosed,
       {},
       {kCloseWrite}},
      {"new and connecting change nothing",
       false,
       offer,
       [](CallbackHarness& h) {
         // Neither of these states should even query the selected pair.
         h.peer->fireState(State::kNew);
         h.peer->fireState(State::kConnecting);
       },
       kept,
       ConnectionState::kSignaling,
       {},
       {"peer.selectedCandidatePair"}},
      {"disconnected, then connected again, stays disconnected",
       false,
       answered,
       [](CallbackHarness& h) {
         // After Disconnected, a Connected report does query the selected pair, but the state
         // stays Disconnected.
         h.peer->fireState(State::kDisconnected);
         h.peer->selected = std::optional<StackPair>(testing::kLocalDirect);
         h.peer->fireState(State::kConnected);
       },
       kept,
       ConnectionState::kDisconnected,
       {"peer.selectedCandidatePair"},
       {}},
      {"undecodable DataChannel message",
       false,
       answered,
       [](CallbackHarness& h) { h.channel->fireMessage("not a frame", true); },
       {"SDK_PROTOCOL_VIOLATION", "invalid HTTP response frame"},
       ConnectionState::kFailed,
       {},
       {}},
      {"transports closing during our own shutdown start nothing",
       false,
       [](CallbackHarness& h) {
         h.offerSent();
         // The stack reports the closes while shutdown is closing it.
         h.peer->onClose = [&h] {
           h.peer->fireState(State::kClosed);
           h.channel->fireClose();
         };
       },
       [](CallbackHarness& h) {
         (void)h.session->close();
         // These reports arrive after close has started; the closed-by-client cause must stand.
         h.peer->fireState(State::kFailed);
         h.channel->fireClose();
       },
       {"SDK_CONNECTION_CLOSED", "closed by client"},
       ConnectionState::kClosed,
       {kCloseWrite},
       {}},
  };
  // Each row gets a fresh harness, so logs and state never carry between rows.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    CallbackHarness h(row.turn);
    if (row.prepare) row.prepare(h);
    row.fire(h);
    // An empty want code skips the wait for done; isStopping must then stay false.
    const bool shutdown = !row.want.code.empty();
    auto err = h.terminalError(shutdown);
    if (shutdown) {
      ASSERT_TRUE(err.has_value());
      EXPECT_EQ(codeCause(*err), row.want);
    } else {
      EXPECT_FALSE(err.has_value());
      EXPECT_FALSE(h.session->isStopping());
    }
    EXPECT_EQ(h.session->snapshot().state, row.state);
    for (const auto& c : row.calls) EXPECT_TRUE(logged(*h.log, c)) << c;
    for (const auto& c : row.absent) EXPECT_FALSE(logged(*h.log, c)) << c;
  }
}

// A throw from inside an event handler must become a session failure with cause "session task
// failed", closing the peer, instead of escaping.
TEST(CallbacksTest, AFaultWhileHandlingAnEventFailsTheSessionOnly) {
  const CodeCause kTaskFailed{"SDK_CONNECTION_CLOSED", "session task failed"};
  const struct {
    const char* name;
    std::function<void(CallbackHarness&)> fault;
    std::function<void(CallbackHarness&)> fire;
  } cases[] = {
      {"asking for the selected pair runs out of memory",
       [](CallbackHarness& h) { h.peer->beforeSelectedPair = [] { throw std::bad_alloc(); }; },
       [](CallbackHarness& h) { h.peer->fireState(StackConnectionState::kConnected); }},
      {"sending a local candidate runs out of memory",
       [](CallbackHarness& h) {
         h.offerSent();
         // The next socket write is the candidate frame, since the offer went out first.
         h.socket->beforeWrite = [] { throw std::bad_alloc(); };
       },
       [](CallbackHarness& h) {
         h.peer->fireLocalCandidate(testing::localCandidate(testing::kLocalHost));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CallbackHarness h(false);
    c.fault(h);
    // Thrown into the stack's callback thread, this would end the process.
    c.fire(h);
    // The failure is handled on the session's own task, so the wait for done is needed.
    auto err = h.terminalError(true);
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(codeCause(*err), kTaskFailed);
    EXPECT_EQ(h.session->snapshot().state, ConnectionState::kFailed);
    EXPECT_TRUE(logged(*h.log, "peer.close"));
  }
}

// Two candidates gathered before the offer are queued and written right after it, in gathering
// order, leaving exactly three writes and an empty queue.
TEST(CallbacksTest, CandidatesBeforeTheOfferFollowItInOrder) {
  CallbackHarness h(false);
  const std::string second = "candidate:2 1 udp 2122260222 192.0.2.11 50001 typ host";
  h.peer->fireLocalCandidate(testing::localCandidate(testing::kLocalHost));
  h.peer->fireLocalCandidate(testing::localCandidate(second));
  EXPECT_EQ(SessionTestAccess::queuedLocalCount(*h.session), 2u);
  h.offerSent();
  auto calls = h.log->calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].starts_with(R"(socket.write {"type":"offer")"));
  EXPECT_NE(calls[1].find(testing::kLocalHost), std::string::npos);
  EXPECT_NE(calls[2].find(second), std::string::npos);
  EXPECT_EQ(SessionTestAccess::queuedLocalCount(*h.session), 0u);
}

// Firing open twice leaves one entry in opened. Once the session is reset, the fakes still fire
// their handlers, which must then do nothing.
TEST(CallbacksTest, OpenIsOfferedOnceAndHandlersOutliveNoSession) {
  CallbackHarness h(false);
  h.channel->fireOpen();
  h.channel->fireOpen();
  EXPECT_EQ(SessionTestAccess::opened(*h.session).size(), 1u);
  // Handlers hold the session weakly: once it is gone they do nothing.
  h.session.reset();
  h.channel->fireOpen();
  h.peer->fireState(StackConnectionState::kFailed);
  // With a live session under the direct ticket, this relay candidate would end the session and
  // close the peer.
  h.peer->fireLocalCandidate(testing::localCandidate(testing::kLocalRelayLine));
  EXPECT_FALSE(logged(*h.log, "peer.close"));
}

}  // namespace
}  // namespace p2pcore

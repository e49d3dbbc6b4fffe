/*
 * Tests how establishment turns the end of its budget into an error, and how establish behaves
 * while it waits. connectFailure is checked as a plain mapping from the context error, whether the
 * channel opened, whether path evidence was seen, the transport policy and whether an answer was
 * applied. EstablishHarness runs establish on another thread through std::async with a cancellable
 * context. The test can then play the remote side: wait for the offer on the socket, fire channel
 * events, cancel or finish the context, or send an answer frame. Afterwards it reads the error
 * from the future.
 */
#include <gtest/gtest.h>

#include <future>
#include <new>
#include <string>

#include "p2pcore/errors.h"
#include "p2pcore/session/establish.h"
#include "p2pcore/session/path.h"
#include "p2pcore/session/session.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/gateway_fakes.h"
#include "tests/p2pcore/tunnel/fakes.h"

namespace p2pcore {
namespace {

using testing::CallLog;
using testing::CodeCause;
using testing::codeCause;
using testing::eventually;
using testing::FakeDataChannel;
using testing::FakePeer;
using testing::GatewaySocket;
using testing::logged;

const std::string kCloseWrite = R"(socket.write {"type":"close"})";

// An open channel with no path evidence is a policy failure whatever the context error. Otherwise
// only an answered Direct attempt that hit its deadline becomes DIRECT_TIMEOUT. Every other case
// is a connect timeout carrying the context's own text, e.g. "context canceled".
TEST(ConnectFailureTest, MapsTheEndOfTheBudget) {
  const auto deadline = base::errDeadlineExceeded();
  const auto canceled = base::errCanceled();
  const auto direct = TransportPolicy(TransportPolicy::kDirectOnly);
  const auto turn = TransportPolicy(TransportPolicy::kTurnOnly);
  const struct {
    const char* name;
    base::Error ctxErr;
    bool opened, pathSeen;
    TransportPolicy policy;
    bool answerSet;
    CodeCause want;
  } cases[] = {
      {"open without evidence",
       deadline,
       true,
       false,
       direct,
       true,
       {"SDK_PATH_POLICY_FAILED", "selected path evidence was not received"}},
      {"open without evidence, cancelled",
       canceled,
       true,
       false,
       turn,
       false,
       {"SDK_PATH_POLICY_FAILED", "selected path evidence was not received"}},
      {"Direct answered",
       deadline,
       false,
       false,
       direct,
       true,
       {"SDK_DIRECT_UNAVAILABLE", "DIRECT_TIMEOUT"}},
      {"Direct answered, evidence but no channel",
       deadline,
       false,
       true,
       direct,
       true,
       {"SDK_DIRECT_UNAVAILABLE", "DIRECT_TIMEOUT"}},
      {"Direct never answered",
       deadline,
       false,
       false,
       direct,
       false,
       {"SDK_CONNECT_TIMEOUT", "context deadline exceeded"}},
      {"Direct answered, caller cancelled",
       canceled,
       false,
       false,
       direct,
       true,
       {"SDK_CONNECT_TIMEOUT", "context canceled"}},
      {"TURN answered",
       deadline,
       false,
       false,
       turn,
       true,
       {"SDK_CONNECT_TIMEOUT", "context deadline exceeded"}},
      {"both seen, budget gone at completion",
       deadline,
       true,
       true,
       turn,
       true,
       {"SDK_CONNECT_TIMEOUT", "context deadline exceeded"}},
  };
  for (const auto& c : cases) {
    base::Error err = connectFailure(c.ctxErr, c.opened, c.pathSeen, c.policy, c.answerSet);
    EXPECT_EQ(codeCause(err), c.want) << c.name;
  }
  // The Direct timeout carries the reason the caller falls back with.
  EXPECT_EQ(directFailureReason(connectFailure(deadline, false, false, direct, true)),
            FallbackReason::kDirectTimeout);
}

// A session built by hand, so the test can watch its queues while establishment waits.
struct EstablishHarness {
  // The fake peer is given the channel to supply, and the context is cancellable so a test can end
  // the wait by hand.
  EstablishHarness() {
    peer->channel = std::shared_ptr<DataChannel>(channel);
    std::tie(ctx, cancel) = base::Context::withCancel(base::Context::background());
  }
  // The returned future yields establish's error, and get blocks until establish returns; tests
  // drive the remote side before calling it.
  std::future<base::Error> start() {
    return std::async(std::launch::async, [this] {
      return session->establish(ctx, testing::directTicket(), testing::fixedNow);
    });
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>(log);
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>();
  std::shared_ptr<GatewaySocket> socket = std::make_shared<GatewaySocket>(log);
  std::shared_ptr<Session> session =
      std::make_shared<Session>(testing::directTicket(), testing::completedConfig(), peer, socket);
  base::ContextPtr ctx;
  std::function<void()> cancel;
};

// Covers both ways the wait can end after the open was taken: cancellation and the deadline. Each
// gives the path-policy error, a Failed state and a close frame.
TEST(EstablishTest, OpenChannelWithoutPathEvidence) {
  for (bool cancelled : {false, true}) {
    SCOPED_TRACE(cancelled ? "caller cancelled" : "budget spent");
    EstablishHarness h;
    auto result = h.start();
    // A value here means establish has written the offer and is now waiting.
    ASSERT_TRUE(h.socket->nextWrite().has_value());
    h.channel->fireOpen();
    // Establishment has taken the open before the budget ends.
    ASSERT_TRUE(eventually([&] { return SessionTestAccess::opened(*h.session).size() == 0; }));
    if (cancelled) {
      h.cancel();
    } else {
      // Ends the context with a deadline error, as a spent budget would.
      h.ctx->finish(base::errDeadlineExceeded());
    }
    EXPECT_EQ(codeCause(result.get()),
              (CodeCause{"SDK_PATH_POLICY_FAILED", "selected path evidence was not received"}));
    EXPECT_EQ(h.session->snapshot().state, ConnectionState::kFailed);
    EXPECT_TRUE(logged(*h.log, kCloseWrite));
  }
}

TEST(EstablishTest, PathThatNoLongerQualifiesWhenSeenFailsThePolicy) {
  EstablishHarness h;
  // The path became Direct (which fires the one-shot signal), then the remote report was
  // withdrawn before establishment looked.
  const CandidatePair direct = reportedPair("direct", "host", "srflx", "udp");
  // Both pairs are Direct, so this update fires pathReady; the next one drops the agent pair, so
  // the path no longer classifies as Direct.
  h.session->update(
      [&](Snapshot& s) {
        s.localPair = direct;
        s.agentPair = direct;
      },
      {});
  h.session->update([](Snapshot& s) { s.agentPair.reset(); }, {});
  // pathReady has already fired, but establish checks the pair again and returns the policy error
  // without any further driving.
  base::Error err = h.start().get();
  EXPECT_EQ(codeCause(err), (CodeCause{"SDK_PATH_POLICY_FAILED",
                                       "selected path violates the signed transport policy"}));
  EXPECT_EQ(h.session->snapshot().state, ConnectionState::kFailed);
  EXPECT_TRUE(logged(*h.log, kCloseWrite));
}

// A client close during the wait comes back from establish with its own closed-by-client cause,
// and the state is Closed rather than Failed.
TEST(EstablishTest, ShutdownDuringTheWaitIsReportedOnce) {
  EstablishHarness h;
  auto result = h.start();
  ASSERT_TRUE(h.socket->nextWrite().has_value());
  (void)h.session->close();
  EXPECT_EQ(codeCause(result.get()), (CodeCause{"SDK_CONNECTION_CLOSED", "closed by client"}));
  EXPECT_EQ(h.session->snapshot().state, ConnectionState::kClosed);
}

// The answer is applied on the socket reader's thread, where beforeAnswer throws. Establish must
// still return, with the session-task-failed cause and the peer closed.
TEST(EstablishTest, AFaultOnTheReaderThreadFailsTheSession) {
  EstablishHarness h;
  h.peer->beforeAnswer = [] { throw std::bad_alloc(); };
  auto result = h.start();
  ASSERT_TRUE(h.socket->nextWrite().has_value());
  SignalFrame answer;
  answer.type = "answer";
  answer.sdp =
      "v=0\no=- 2 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP "
      "webrtc-datachannel\n";
  // Uncaught on the reader's own thread, this would end the process.
  h.socket->send(encodeSignalFrame(answer));
  EXPECT_EQ(codeCause(result.get()), (CodeCause{"SDK_CONNECTION_CLOSED", "session task failed"}));
  EXPECT_EQ(h.session->snapshot().state, ConnectionState::kFailed);
  EXPECT_TRUE(logged(*h.log, "peer.close"));
}

}  // namespace
}  // namespace p2pcore

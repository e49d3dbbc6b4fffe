/*
 * Tests the Session object without running establishment. Covered are the snapshot it starts from
 * and how update derives the path, records error codes and queues events. Also covered are the
 * order and one-time nature of shutdown, and how a selected pair from the stack is checked against
 * the ticket's policy. The fixture builds each session over a fake peer and socket that write into
 * a shared CallLog. Tests that loop over cases replace all three, so each case starts with an
 * empty log. SessionTestAccess reaches the session's internal queues, pending responses and write
 * mutex.
 */
#include "p2pcore/session/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "p2pcore/errors.h"
#include "p2pcore/session/path.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/session_fakes.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::codeCause;
using testing::CodeCause;
using testing::FakePeer;
using testing::FakeSocket;

// Log entries for the close frame written to the signaling socket and for the socket's own close
// with code 1000.
const std::string kCloseWrite = R"(socket.write {"type":"close"})";
const std::string kSocketClose = "socket.close 1000 P2P session closed";
const CandidatePair kDirect = reportedPair("direct", "host", "srflx", "udp");
const CandidatePair kRelay = reportedPair("relay", "relay", "relay", "udp");

// Completes a config the way a caller would, and marks the test failed if completion returns an
// error.
Config completed(Config config = testing::baseConfig()) {
  auto c = completeConfig(std::move(config));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

struct SessionTest : ::testing::Test {
  std::shared_ptr<Session> make(const SessionTicket& ticket = testing::directTicket(),
                                Config config = completed()) {
    return std::make_shared<Session>(ticket, std::move(config), peer, socket);
  }

  // Takes every event queued so far without blocking, so the next count starts from an empty
  // queue.
  std::vector<Event> drainEvents(Session& s) {
    std::vector<Event> out;
    while (auto e = SessionTestAccess::events(s).tryReceive()) out.push_back(std::move(*e));
    return out;
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>(log);
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>(log);
};

// Built from a TURN ticket and the base config: ids, profile, policy and fallback reason come from
// these. The session starts in Signaling with an Unknown path, no pairs and no error. Nothing is
// fired, stopping or cancelled.
TEST_F(SessionTest, FirstStateComesFromTicketAndProfile) {
  auto s = make(testing::turnTicket(), completed(testing::baseConfig()));
  Snapshot snap = s->snapshot();
  EXPECT_EQ(snap.deviceId, "device-1");
  EXPECT_EQ(snap.applicationId, "app-1");
  EXPECT_EQ(snap.sessionId, "session-1");
  EXPECT_EQ(snap.streamId, "stream-1");
  EXPECT_EQ(snap.profile, ConnectionProfile::kRemoteopsCompatibility);
  EXPECT_EQ(snap.state, ConnectionState::kSignaling);
  EXPECT_EQ(snap.path, PathState::kUnknown);
  EXPECT_EQ(snap.transportPolicy, TransportPolicy::kTurnOnly);
  EXPECT_EQ(snap.fallbackReason, FallbackReason::kDirectTimeout);
  EXPECT_FALSE(snap.localPair || snap.agentPair);
  EXPECT_EQ(snap.lastError, "");
  EXPECT_FALSE(s->done().notified() || s->pathReadyNotification().notified() || s->isStopping());
  EXPECT_FALSE(SessionTestAccess::ctx(*s)->done());
}

// lastError takes the code of the outermost error in the chain that carries one. An error with no
// core code records SDK_CONNECTION_CLOSED, and an empty error keeps the earlier code. Each update
// queues one event with its error and mutated snapshot, so the second event reflects the case.
TEST_F(SessionTest, UpdateRecordsTheFirstCoreCodeOfTheChain) {
  const struct {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"core error deep in the chain",
       base::Error::wrap("outer",
                         base::Error::wrap("middle", makeError(kSdkProtocolViolation, "x"))),
       "SDK_PROTOCOL_VIOLATION"},
      {"outermost core error wins", makeError(kSdkDirectUnavailable, makeError(kSdkConnectTimeout)),
       "SDK_DIRECT_UNAVAILABLE"},
      {"plain error", base::Error::make("boom"), "SDK_CONNECTION_CLOSED"},
      {"core error without a code", makeError("", "x"), "SDK_CONNECTION_CLOSED"},
      {"no error keeps the earlier code", base::Error(), "SDK_SIGNALING_FAILED"},
  };
  for (const auto& c : cases) {
    auto s = make();
    // An earlier code, so the empty-error case can show that it is kept.
    s->update(nullptr, makeError(kSdkSignalingFailed));
    s->update([](Snapshot& snap) { snap.state = ConnectionState::kIceConnecting; }, c.err);
    EXPECT_EQ(s->snapshot().lastError, c.want) << c.name;
    auto events = drainEvents(*s);
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_TRUE(events[1].err == c.err) << c.name;
    EXPECT_EQ(events[1].snapshot.state, ConnectionState::kIceConnecting) << c.name;
  }
}

// update recomputes the path from the two pairs after every mutation, so a path written by the
// mutation is discarded. pathReady fires when the result is Direct or TURN-relayed, including
// while Disconnected.
TEST_F(SessionTest, UpdateDerivesThePath) {
  const struct {
    const char* name;
    Session::Mutation mutate;
    std::string_view want;
    bool ready;
  } cases[] = {
      {"a written path is overwritten", [](Snapshot& s) { s.path = PathState::kDirect; },
       PathState::kUnknown, false},
      {"local pair alone", [](Snapshot& s) { s.localPair = kDirect; }, PathState::kUnknown, false},
      {"both direct",
       [](Snapshot& s) {
         s.localPair = kDirect;
         s.agentPair = reportedPair("DIRECT", "Host", "PRFLX", "UDP");
       },
       PathState::kDirect, true},
      {"both relayed",
       [](Snapshot& s) {
         s.localPair = kRelay;
         s.agentPair = kRelay;
       },
       PathState::kTurnRelayed, true},
      {"disconnected keeps a qualifying path",
       [](Snapshot& s) {
         s.state = ConnectionState::kDisconnected;
         s.localPair = kDirect;
         s.agentPair = kDirect;
       },
       PathState::kDirect, true},
      {"classes differ",
       [](Snapshot& s) {
         s.localPair = kDirect;
         s.agentPair = kRelay;
       },
       PathState::kUnknown, false},
  };
  for (const auto& c : cases) {
    auto s = make();
    s->update(c.mutate, {});
    EXPECT_EQ(s->snapshot().path.str(), c.want) << c.name;
    EXPECT_EQ(s->pathReadyNotification().notified(), c.ready) << c.name;
  }
}

// pathReady is one-shot: it stays notified after the agent pair changes class and the path drops
// to Unknown.
TEST_F(SessionTest, PathReadyStaysFiredWhenThePathFallsBack) {
  auto s = make();
  s->update([](Snapshot& snap) { snap.localPair = snap.agentPair = kDirect; }, {});
  s->update([](Snapshot& snap) { snap.agentPair = kRelay; }, {});
  EXPECT_EQ(s->snapshot().path, PathState::kUnknown);
  EXPECT_TRUE(s->pathReadyNotification().notified());
}

// After close, the state stays Closed and the path Unavailable even when a mutation asks for
// Connected with qualifying pairs. The pairs themselves are still stored, and each update still
// queues an event.
TEST_F(SessionTest, TerminalStatesStickButOtherFieldsChange) {
  auto s = make();
  ASSERT_TRUE(s->close().ok());
  drainEvents(*s);
  s->update(
      [](Snapshot& snap) {
        snap.state = ConnectionState::kConnected;
        snap.localPair = snap.agentPair = kDirect;
      },
      {});
  Snapshot snap = s->snapshot();
  EXPECT_EQ(snap.state, ConnectionState::kClosed);
  EXPECT_EQ(snap.path, PathState::kUnavailable);
  EXPECT_EQ(snap.localPair, kDirect);
  EXPECT_EQ(snap.lastError, "SDK_CONNECTION_CLOSED");
  EXPECT_EQ(drainEvents(*s).size(), 1u);

  // One terminal state may still replace another: Closed moves to Failed.
  s->update([](Snapshot& snap) { snap.state = ConnectionState::kFailed; }, {});
  EXPECT_EQ(s->snapshot().state, ConnectionState::kFailed);
}

// The queue holds 32 events. The 8 updates past that are dropped, neither blocking the caller nor
// evicting older events, while the snapshot keeps the latest streamId, 39.
TEST_F(SessionTest, EventQueueKeepsTheFirstEventsAndNeverBlocks) {
  auto s = make();  // the default buffer of 32
  for (int i = 0; i < 40; ++i) {
    s->update([i](Snapshot& snap) { snap.streamId = std::to_string(i); }, {});
  }
  auto events = drainEvents(*s);
  ASSERT_EQ(events.size(), 32u);
  EXPECT_EQ(events.front().snapshot.streamId, "0");
  EXPECT_EQ(events.back().snapshot.streamId, "31");
  EXPECT_EQ(s->snapshot().streamId, "39");
}

// Changing the copy's pair or state leaves the session's stored values as they were.
TEST_F(SessionTest, SnapshotIsAnIndependentCopy) {
  auto s = make();
  s->update([](Snapshot& snap) { snap.localPair = kDirect; }, {});
  Snapshot copy = s->snapshot();
  copy.localPair->localProtocol = CandidateProtocol::kTcp;
  copy.state = ConnectionState::kConnected;
  EXPECT_EQ(s->snapshot().localPair, kDirect);
  EXPECT_EQ(s->snapshot().state, ConnectionState::kSignaling);
}

// One update writes exactly one debug record, whose attributes are the state, the derived path and
// the recorded code, in that order.
TEST_F(SessionTest, StateChangesAreLoggedAtDebug) {
  Config config = completed();
  auto logger = std::make_shared<testing::RecordingLogger>();
  config.logger = logger;
  auto s = make(testing::directTicket(), config);
  s->update([](Snapshot& snap) { snap.state = ConnectionState::kIceConnecting; },
            makeError(kSdkSignalingFailed));
  ASSERT_EQ(logger->records.size(), 1u);
  const auto& r = logger->records[0];
  EXPECT_EQ(r.level, LogLevel::kDebug);
  EXPECT_EQ(r.message, "P2P state changed");
  ASSERT_EQ(r.attrs.size(), 3u);
  EXPECT_EQ(r.attrs[0].key + "=" + r.attrs[0].value, "state=ICE_CONNECTING");
  EXPECT_EQ(r.attrs[1].key + "=" + r.attrs[1].value, "path=UNKNOWN");
  EXPECT_EQ(r.attrs[2].key + "=" + r.attrs[2].value, "code=SDK_SIGNALING_FAILED");
}

// shutdown writes the close frame if asked, then closes the peer, then the socket, and it goes on
// when any step fails. While the peer closes, the session already reports stopping and its context
// is done, yet the snapshot still shows the earlier state. The final state, one event, the
// terminal error and done are published afterwards.
TEST_F(SessionTest, ShutdownStepsRunInOrder) {
  const struct {
    const char* name;
    bool sendClose;
    bool transportsFail;
    std::vector<std::string> want;
  } cases[] = {
      {"remote told", true, false, {kCloseWrite, "peer.close", kSocketClose}},
      {"remote not told", false, false, {"peer.close", kSocketClose}},
      {"transport failures are ignored", true, true, {kCloseWrite, "peer.close", kSocketClose}},
  };
  for (const auto& c : cases) {
    // Fresh fakes for each case, created before make, so the log holds only this case's calls.
    log = std::make_shared<CallLog>();
    peer = std::make_shared<FakePeer>(log);
    socket = std::make_shared<FakeSocket>(log);
    if (c.transportsFail) {
      // Every transport step returns an error here, yet the expected call sequence is the same.
      peer->closeErr = socket->writeErr = socket->closeErr = base::Error::make("broken");
    }
    auto s = make();
    // While the transports close, work has stopped but the final state is not out yet.
    Snapshot duringClose;
    bool stoppingDuringClose = false, cancelledDuringClose = false;
    peer->onClose = [&] {
      duringClose = s->snapshot();
      stoppingDuringClose = s->isStopping();
      cancelledDuringClose = SessionTestAccess::ctx(*s)->done();
    };
    base::Error err = makeError(kSdkProtocolViolation, "invalid signaling frame");
    // Taken before shutdown so the close write's deadline can be bounded from below.
    auto before = base::Clock::now();
    s->shutdown(err, ConnectionState::kFailed, c.sendClose);

    EXPECT_EQ(log->calls(), c.want) << c.name;
    EXPECT_TRUE(stoppingDuringClose && cancelledDuringClose) << c.name;
    EXPECT_EQ(duringClose.state, ConnectionState::kSignaling) << c.name;
    if (c.sendClose) {
      // The close frame gets a fresh one-second bound; the session's own context is over.
      ASSERT_TRUE(socket->writeDeadline) << c.name;
      EXPECT_GT(*socket->writeDeadline, before) << c.name;
      EXPECT_LE(*socket->writeDeadline, base::Clock::now() + 1s) << c.name;
      // The close write did not run on the session's own context, which had already ended.
      EXPECT_FALSE(socket->writeCtxEnded) << c.name;
    }
    Snapshot snap = s->snapshot();
    EXPECT_EQ(snap.state, ConnectionState::kFailed) << c.name;
    EXPECT_EQ(snap.path, PathState::kUnavailable) << c.name;
    EXPECT_EQ(snap.lastError, "SDK_PROTOCOL_VIOLATION") << c.name;
    auto events = drainEvents(*s);
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_TRUE(events[0].err == err) << c.name;
    auto terminal = SessionTestAccess::terminal(*s).tryReceive();
    ASSERT_TRUE(terminal) << c.name;
    EXPECT_TRUE(*terminal == err) << c.name;
    EXPECT_TRUE(s->done().notified()) << c.name;
  }
}

// With no peer or socket, reading the selected pair and closing still complete, and done fires.
TEST_F(SessionTest, ShutdownWithoutTransports) {
  auto s = std::make_shared<Session>(testing::directTicket(), completed(), nullptr, nullptr);
  s->applySelectedPairFromPeer();
  ASSERT_TRUE(s->close().ok());
  EXPECT_TRUE(s->done().notified());
  EXPECT_EQ(s->snapshot().state, ConnectionState::kClosed);
}

// A second close after any shutdown makes no transport calls and queues no event. The state,
// lastError and terminal error from the first shutdown remain.
TEST_F(SessionTest, OnlyTheFirstShutdownCounts) {
  const struct {
    const char* name;
    std::function<void(Session&)> first;
    CodeCause want;
    std::string_view state;
  } cases[] = {
      {"close twice",
       [](Session& s) { ASSERT_TRUE(s.close().ok()); },
       {"SDK_CONNECTION_CLOSED", "closed by client"},
       ConnectionState::kClosed},
      {"close after a failure",
       [](Session& s) {
         s.shutdown(makeError(kSdkPathPolicyFailed, "selected pair violates transport policy"),
                    ConnectionState::kFailed, false);
       },
       {"SDK_PATH_POLICY_FAILED", "selected pair violates transport policy"},
       ConnectionState::kFailed},
  };
  for (const auto& c : cases) {
    log = std::make_shared<CallLog>();
    peer = std::make_shared<FakePeer>(log);
    socket = std::make_shared<FakeSocket>(log);
    auto s = make();
    c.first(*s);
    auto callsAfterFirst = log->calls();
    drainEvents(*s);
    ASSERT_TRUE(s->close().ok());
    EXPECT_EQ(log->calls(), callsAfterFirst) << c.name;
    EXPECT_EQ(drainEvents(*s).size(), 0u) << c.name;
    EXPECT_EQ(s->snapshot().state.str(), c.state) << c.name;
    EXPECT_EQ(s->snapshot().lastError, c.want.code) << c.name;
    auto terminal = SessionTestAccess::terminal(*s).tryReceive();
    ASSERT_TRUE(terminal) << c.name;
    EXPECT_EQ(codeCause(*terminal), c.want) << c.name;
  }
}

// Another thread holds the write mutex while close runs. close skips the close frame rather than
// waiting for the lock, since the writer lets go only after close has returned; peer and socket
// are still closed.
TEST_F(SessionTest, CloseFrameSkippedWhileAnotherWriteHoldsTheSocket) {
  auto s = make();
  base::Notification held, release;
  std::thread writer([&] {
    std::lock_guard lock(SessionTestAccess::writeMu(*s));
    held.notify();
    release.waitUntil();
  });
  held.waitUntil();
  ASSERT_TRUE(s->close().ok());
  release.notify();
  writer.join();
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"peer.close", kSocketClose}));
  EXPECT_EQ(s->snapshot().state, ConnectionState::kClosed);
}

// Calls `probe` on every state change.
class ProbeLogger final : public Logger {
 public:
  explicit ProbeLogger(std::function<void()> probe) : probe_(std::move(probe)) {}
  // Every log call runs the probe, so a test can sample other state at the moment a record is
  // written.
  void log(LogLevel, std::string_view, const std::vector<LogAttr>&) override { probe_(); }

 private:
  std::function<void()> probe_;
};

// A pending response that is still waiting gets a closed-by-client result before the final state
// is logged, and done has not fired at that point. An already completed entry gets nothing.
// Afterwards no entries remain, and the buffered body count (100 bytes from the waiting entry) is
// back to zero.
TEST_F(SessionTest, ShutdownFailsWaitersThenPublishesThenFiresDone) {
  PendingResponse waiting;
  // A handle to the result channel, kept because the entry itself is moved into the session.
  auto waitingResult = waiting.result;
  std::optional<size_t> resultsAtFinalState;
  // Starts true, so it reads false only if the probe ran and saw done unfired.
  bool doneAtFinalState = true;
  std::shared_ptr<Session> s;
  Config config = completed();
  // The probe reads s, which is assigned below before anything can log.
  config.logger = std::make_shared<ProbeLogger>([&] {
    resultsAtFinalState = waitingResult->size();
    doneAtFinalState = s->done().notified();
  });
  s = make(testing::directTicket(), config);
  waiting.body = std::string(100, 'a');
  PendingResponse completedEntry;
  completedEntry.completed = true;
  auto completedResult = completedEntry.result;
  SessionTestAccess::addPending(*s, "waiting", std::move(waiting));
  SessionTestAccess::addPending(*s, "completed", std::move(completedEntry));
  ASSERT_EQ(SessionTestAccess::bufferedResponseBody(*s), 100);

  ASSERT_TRUE(s->close().ok());
  // Waiters are failed before the final state is published, and done fires after it.
  EXPECT_EQ(resultsAtFinalState, 1u);
  EXPECT_FALSE(doneAtFinalState);
  auto got = waitingResult->tryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(codeCause(got->err), (CodeCause{"SDK_CONNECTION_CLOSED", "closed by client"}));
  // A failed waiter gets status 0 and an empty body.
  EXPECT_EQ(got->status, 0);
  EXPECT_TRUE(got->body.empty());
  EXPECT_FALSE(completedResult->tryReceive());
  EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
  EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 0);
}

// A thread blocked on done must see the final snapshot, so the state is published before done
// fires.
TEST_F(SessionTest, DoneWaiterSeesTheFinalState) {
  auto s = make();
  Snapshot seen;
  std::thread waiter([&] {
    s->done().waitUntil();
    seen = s->snapshot();
  });
  s->shutdown(makeError(kSdkSignalingFailed, "signaling connection closed"),
              ConnectionState::kFailed, false);
  waiter.join();
  EXPECT_EQ(seen.state, ConnectionState::kFailed);
  EXPECT_EQ(seen.path, PathState::kUnavailable);
  EXPECT_EQ(seen.lastError, "SDK_SIGNALING_FAILED");
}

// A second shutdown that arrives while the first is inside its body (held in peer close) waits for
// it and returns only once done has fired. The transports are closed once, and the first
// shutdown's outcome remains.
TEST_F(SessionTest, ConcurrentShutdownWaitsForTheRunningBody) {
  auto s = make();
  base::Notification inBody, release, secondReturned;
  peer->onClose = [&] {
    inBody.notify();
    release.waitUntil();
  };
  std::thread first([&] {
    s->shutdown(makeError(kSdkPathPolicyFailed, "selected pair violates transport policy"),
                ConnectionState::kFailed, false);
  });
  inBody.waitUntil();
  bool doneWhenSecondReturned = false;
  std::thread second([&] {
    ASSERT_TRUE(s->close().ok());
    doneWhenSecondReturned = s->done().notified();
    secondReturned.notify();
  });
  // Lets the second call reach the guard while the body is held; a correct guard holds it
  // however long this takes, so the checks below do not depend on the pause.
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(secondReturned.notified());
  release.notify();
  first.join();
  second.join();
  EXPECT_TRUE(doneWhenSecondReturned);
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"peer.close", kSocketClose}));
  EXPECT_EQ(s->snapshot().state, ConnectionState::kFailed);
  EXPECT_EQ(s->snapshot().lastError, "SDK_PATH_POLICY_FAILED");
}

// applySelectedPair records a pair that fits the ticket's policy. Any other pair fails the session
// with a path-policy error, which writes the close frame and closes both transports. Half-relay
// pairs, unknown types or protocols and a lowercase policy all fail.
TEST_F(SessionTest, SelectedPairIsRecordedOrEndsTheSession) {
  using T = CandidateType;
  using P = CandidateProtocol;
  const struct {
    const char* name;
    const char* policy;
    std::optional<StackPair> pair;
    std::optional<CandidatePair> wantLocal;  // recorded; otherwise the session fails
  } cases[] = {
      {"direct under DIRECT_ONLY", "DIRECT_ONLY",
       StackPair{StackCandidate{T::kHost, P::kUdp}, StackCandidate{T::kSrflx, P::kUdp}}, kDirect},
      {"relay at both ends under TURN_ONLY", "TURN_ONLY",
       StackPair{StackCandidate{T::kRelay, P::kUdp}, StackCandidate{T::kRelay, P::kTcp}},
       reportedPair("relay", "relay", "relay", "udp/tcp")},
      {"remote relay under DIRECT_ONLY", "DIRECT_ONLY",
       StackPair{StackCandidate{T::kHost, P::kUdp}, StackCandidate{T::kRelay, P::kUdp}},
       std::nullopt},
      {"one relay end under TURN_ONLY", "TURN_ONLY",
       StackPair{StackCandidate{T::kRelay, P::kUdp}, StackCandidate{T::kSrflx, P::kUdp}},
       std::nullopt},
      {"unnamed type", "DIRECT_ONLY",
       StackPair{StackCandidate{T::kUnknown, P::kUdp}, StackCandidate{T::kHost, P::kUdp}},
       std::nullopt},
      {"unnamed protocol", "DIRECT_ONLY",
       StackPair{StackCandidate{T::kHost, P::kUnknown}, StackCandidate{T::kHost, P::kUnknown}},
       std::nullopt},
      {"policy in another case", "direct_only",
       StackPair{StackCandidate{T::kHost, P::kUdp}, StackCandidate{T::kSrflx, P::kUdp}},
       std::nullopt},
  };
  for (const auto& c : cases) {
    log = std::make_shared<CallLog>();
    peer = std::make_shared<FakePeer>(log);
    socket = std::make_shared<FakeSocket>(log);
    SessionTicket ticket = testing::directTicket();
    // Overrides the direct ticket's policy text, so a case can also try text that no policy
    // matches exactly.
    ticket.transportPolicy = c.policy;
    auto s = make(ticket);
    s->applySelectedPair(c.pair);
    Snapshot snap = s->snapshot();
    if (c.wantLocal) {
      EXPECT_EQ(snap.localPair, c.wantLocal) << c.name;
      EXPECT_EQ(snap.state, ConnectionState::kSignaling) << c.name;
      EXPECT_TRUE(log->calls().empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(snap.localPair) << c.name;
    EXPECT_EQ(snap.state, ConnectionState::kFailed) << c.name;
    EXPECT_EQ(snap.lastError, "SDK_PATH_POLICY_FAILED") << c.name;
    auto terminal = SessionTestAccess::terminal(*s).tryReceive();
    ASSERT_TRUE(terminal) << c.name;
    EXPECT_EQ(codeCause(*terminal),
              (CodeCause{"SDK_PATH_POLICY_FAILED", "selected pair violates transport policy"}))
        << c.name;
    EXPECT_EQ(log->calls(), (std::vector<std::string>{kCloseWrite, "peer.close", kSocketClose}))
        << c.name;
  }
}

// The agent pair is set first. A local host-to-host pair then classifies as Direct alongside it,
// since types within a class may differ, and this fires pathReady.
TEST_F(SessionTest, MatchingPairsMakeThePathReadyOnceTheAgentAgrees) {
  auto s = make();
  s->update([](Snapshot& snap) { snap.agentPair = kDirect; }, {});
  const StackPair hostToHost{StackCandidate{CandidateType::kHost, CandidateProtocol::kUdp},
                             StackCandidate{CandidateType::kHost, CandidateProtocol::kUdp}};
  s->applySelectedPair(hostToHost);
  EXPECT_EQ(s->snapshot().path, PathState::kDirect);
  EXPECT_TRUE(s->pathReadyNotification().notified());
  // A later matching pair replaces the earlier one.
  s->applySelectedPair(
      StackPair{hostToHost.local, StackCandidate{CandidateType::kPrflx, CandidateProtocol::kTcp}});
  EXPECT_EQ(s->snapshot().localPair, (reportedPair("direct", "host", "prflx", "udp/tcp")));
}

// applySelectedPairFromPeer records only a complete pair. An error from the peer, no selection or
// half a pair leave localPair empty and, unlike a policy violation, do not end the session.
TEST_F(SessionTest, SelectedPairFromPeer) {
  const StackPair direct{StackCandidate{CandidateType::kHost, CandidateProtocol::kUdp},
                         StackCandidate{CandidateType::kSrflx, CandidateProtocol::kUdp}};
  const struct {
    const char* name;
    base::Result<std::optional<StackPair>> selected;
    std::optional<CandidatePair> want;
  } cases[] = {
      {"transports missing", base::Error::make("no SCTP transport"), std::nullopt},
      {"no pair selected yet", std::optional<StackPair>(), std::nullopt},
      {"half a pair", std::optional<StackPair>(StackPair{direct.local, std::nullopt}),
       std::nullopt},
      {"a pair", std::optional<StackPair>(direct), kDirect},
  };
  for (const auto& c : cases) {
    // Set before make, so the fake peer returns this when the new session asks for the selected
    // pair.
    peer->selected = c.selected;
    auto s = make();
    s->applySelectedPairFromPeer();
    EXPECT_EQ(s->snapshot().localPair, c.want) << c.name;
    EXPECT_EQ(s->snapshot().state, ConnectionState::kSignaling) << c.name;
  }
}

}  // namespace
}  // namespace p2pcore

/*
 * Exercises Session's snapshot and event publishing, path derivation, shutdown sequencing and
 * selected-pair policy checks, with a FakePeer and a FakeSocket that write to one shared CallLog.
 * Tests call update, shutdown, Close and applySelectedPair directly. They then check the outcome
 * through Snapshot(), the drained event queue, the terminal channel reached via SessionTestAccess
 * and the logged call order. Table tests rebuild the log, peer and socket for each case, because
 * make() wires the fixture's current fakes into each new session.
 */
#include "p2pcore/session.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fixtures.h"
#include "p2pcore/errors.h"
#include "session_fakes.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::codeCause;
using testing::CodeCause;
using testing::FakePeer;
using testing::FakeSocket;

// Exact log lines the fakes produce for the close frame write and for the socket close with status
// 1000; the shutdown tests expect them around "peer.close".
const std::string kCloseWrite = R"(socket.write {"type":"close"})";
const std::string kSocketClose = "socket.close 1000 P2P session closed";
// Fields read as class, local type, remote type and protocol; the selected-pair tests record a
// host/srflx pair over UDP exactly as kDirect.
const CandidatePair kDirect{"direct", "host", "srflx", "udp"};
const CandidatePair kRelay{"relay", "relay", "relay", "udp"};

// ASSERT_* cannot be used in a function that returns a value, so a failed completion is only
// reported through EXPECT_TRUE.
Config completed(Config config = testing::baseConfig()) {
  auto c = completeConfig(std::move(config));
  EXPECT_TRUE(c.ok()) << c.error().text();
  return *c;
}

struct SessionTest : ::testing::Test {
  // Wires in the fixture's current peer and socket, so a test that replaces them must do so before
  // calling make.
  std::shared_ptr<Session> make(const SessionTicket& ticket = testing::directTicket(),
                                Config config = completed()) {
    return std::make_shared<Session>(ticket, std::move(config), peer, socket);
  }

  // tryReceive never blocks, so the loop stops as soon as the queue is empty. Each call empties
  // the queue, so a later call sees only newer events.
  std::vector<Event> drainEvents(Session& s) {
    std::vector<Event> out;
    while (auto e = SessionTestAccess::events(s).tryReceive()) out.push_back(std::move(*e));
    return out;
  }

  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>(log);
  std::shared_ptr<FakeSocket> socket = std::make_shared<FakeSocket>(log);
};

TEST_F(SessionTest, FirstStateComesFromTicketAndProfile) {
  auto s = make(testing::turnTicket(), completed(testing::baseConfig()));
  Snapshot snap = s->Snapshot();
  EXPECT_EQ(snap.DeviceID, "device-1");
  EXPECT_EQ(snap.ApplicationID, "app-1");
  EXPECT_EQ(snap.SessionID, "session-1");
  EXPECT_EQ(snap.StreamID, "stream-1");
  EXPECT_EQ(snap.Profile, ConnectionProfile::REMOTEOPS_COMPATIBILITY);
  EXPECT_EQ(snap.State, ConnectionState::SIGNALING);
  EXPECT_EQ(snap.Path, PathState::UNKNOWN);
  EXPECT_EQ(snap.TransportPolicy, TransportPolicy::TURN_ONLY);
  EXPECT_EQ(snap.FallbackReason, FallbackReason::DIRECT_TIMEOUT);
  EXPECT_FALSE(snap.LocalPair || snap.AgentPair);
  EXPECT_EQ(snap.LastError, "");
  EXPECT_FALSE(s->Done().notified() || s->pathReadyNotification().notified() || s->isStopping());
  EXPECT_FALSE(SessionTestAccess::ctx(*s)->done());
}

// Each case first sets SDK_SIGNALING_FAILED, then applies the case error. LastError takes the
// outermost coded error in the chain and falls back to SDK_CONNECTION_CLOSED when no usable code
// exists. An empty error keeps the earlier code. For example, SDK_CONNECT_TIMEOUT wrapped inside
// SDK_DIRECT_UNAVAILABLE yields "SDK_DIRECT_UNAVAILABLE".
TEST_F(SessionTest, UpdateRecordsTheFirstCoreCodeOfTheChain) {
  const struct {
    const char* name;
    base::Error err;
    std::string want;
  } cases[] = {
      {"core error deep in the chain",
       base::Error::wrap("outer",
                         base::Error::wrap("middle", makeError(SDK_PROTOCOL_VIOLATION, "x"))),
       "SDK_PROTOCOL_VIOLATION"},
      {"outermost core error wins",
       makeError(SDK_DIRECT_UNAVAILABLE, makeError(SDK_CONNECT_TIMEOUT)), "SDK_DIRECT_UNAVAILABLE"},
      {"plain error", base::Error::make("boom"), "SDK_CONNECTION_CLOSED"},
      {"core error without a code", makeError("", "x"), "SDK_CONNECTION_CLOSED"},
      {"no error keeps the earlier code", base::Error(), "SDK_SIGNALING_FAILED"},
  };
  for (const auto& c : cases) {
    auto s = make();
    s->update(nullptr, makeError(SDK_SIGNALING_FAILED));
    s->update([](Snapshot& snap) { snap.State = ConnectionState::ICE_CONNECTING; }, c.err);
    EXPECT_EQ(s->Snapshot().LastError, c.want) << c.name;
    auto events = drainEvents(*s);
    // Both updates queue an event, including the first one with no mutation; the second carries
    // the case error unchanged.
    ASSERT_EQ(events.size(), 2u) << c.name;
    EXPECT_TRUE(events[1].Err == c.err) << c.name;
    EXPECT_EQ(events[1].Snapshot.State, ConnectionState::ICE_CONNECTING) << c.name;
  }
}

// Path is recomputed from the two pairs on every update, so a value the mutation writes is
// discarded. Both pairs must be present and of the same class, and the comparison ignores letter
// case, so "DIRECT"/"Host" still matches kDirect. A disconnected state keeps the path. In these
// cases readiness fires exactly when the result is DIRECT or TURN_RELAYED.
TEST_F(SessionTest, UpdateDerivesThePath) {
  const struct {
    const char* name;
    Session::Mutation mutate;
    std::string_view want;
    bool ready;
  } cases[] = {
      {"a written path is overwritten", [](Snapshot& s) { s.Path = PathState::DIRECT; },
       PathState::UNKNOWN, false},
      {"local pair alone", [](Snapshot& s) { s.LocalPair = kDirect; }, PathState::UNKNOWN, false},
      {"both direct",
       [](Snapshot& s) {
         s.LocalPair = kDirect;
         s.AgentPair = CandidatePair{"DIRECT", "Host", "PRFLX", "UDP"};
       },
       PathState::DIRECT, true},
      {"both relayed",
       [](Snapshot& s) {
         s.LocalPair = kRelay;
         s.AgentPair = kRelay;
       },
       PathState::TURN_RELAYED, true},
      {"disconnected keeps a qualifying path",
       [](Snapshot& s) {
         s.State = ConnectionState::DISCONNECTED;
         s.LocalPair = kDirect;
         s.AgentPair = kDirect;
       },
       PathState::DIRECT, true},
      {"classes differ",
       [](Snapshot& s) {
         s.LocalPair = kDirect;
         s.AgentPair = kRelay;
       },
       PathState::UNKNOWN, false},
  };
  for (const auto& c : cases) {
    auto s = make();
    s->update(c.mutate, {});
    EXPECT_EQ(s->Snapshot().Path.str(), c.want) << c.name;
    EXPECT_EQ(s->pathReadyNotification().notified(), c.ready) << c.name;
  }
}

// Readiness is one-shot: switching the agent to relay drops Path to UNKNOWN, but the notification
// stays fired.
TEST_F(SessionTest, PathReadyStaysFiredWhenThePathFallsBack) {
  auto s = make();
  s->update([](Snapshot& snap) { snap.LocalPair = snap.AgentPair = kDirect; }, {});
  s->update([](Snapshot& snap) { snap.AgentPair = kRelay; }, {});
  EXPECT_EQ(s->Snapshot().Path, PathState::UNKNOWN);
  EXPECT_TRUE(s->pathReadyNotification().notified());
}

// After Close, an update asking for CONNECTED leaves State CLOSED and Path UNAVAILABLE. It still
// stores the new LocalPair and queues one event. The later update shows that FAILED is still
// accepted over CLOSED.
TEST_F(SessionTest, TerminalStatesStickButOtherFieldsChange) {
  auto s = make();
  ASSERT_TRUE(s->Close().ok());
  // Discards Close's own event, so the count below covers only the update.
  drainEvents(*s);
  s->update(
      [](Snapshot& snap) {
        snap.State = ConnectionState::CONNECTED;
        snap.LocalPair = snap.AgentPair = kDirect;
      },
      {});
  Snapshot snap = s->Snapshot();
  EXPECT_EQ(snap.State, ConnectionState::CLOSED);
  EXPECT_EQ(snap.Path, PathState::UNAVAILABLE);
  EXPECT_EQ(snap.LocalPair, kDirect);
  EXPECT_EQ(snap.LastError, "SDK_CONNECTION_CLOSED");
  EXPECT_EQ(drainEvents(*s).size(), 1u);

  s->update([](Snapshot& snap) { snap.State = ConnectionState::FAILED; }, {});
  EXPECT_EQ(s->Snapshot().State, ConnectionState::FAILED);
}

// With the 32-slot queue, 40 updates keep events 0 to 31 and drop the rest instead of blocking,
// while the snapshot still moves on to "39".
TEST_F(SessionTest, EventQueueKeepsTheFirstEventsAndNeverBlocks) {
  auto s = make();  // the default buffer of 32
  for (int i = 0; i < 40; ++i) {
    s->update([i](Snapshot& snap) { snap.StreamID = std::to_string(i); }, {});
  }
  auto events = drainEvents(*s);
  ASSERT_EQ(events.size(), 32u);
  EXPECT_EQ(events.front().Snapshot.StreamID, "0");
  EXPECT_EQ(events.back().Snapshot.StreamID, "31");
  EXPECT_EQ(s->Snapshot().StreamID, "39");
}

// Editing the returned copy, including through its optional pair, leaves the session's stored
// state unchanged.
TEST_F(SessionTest, SnapshotIsAnIndependentCopy) {
  auto s = make();
  s->update([](Snapshot& snap) { snap.LocalPair = kDirect; }, {});
  Snapshot copy = s->Snapshot();
  copy.LocalPair->Protocol = "tcp";
  copy.State = ConnectionState::CONNECTED;
  EXPECT_EQ(s->Snapshot().LocalPair, kDirect);
  EXPECT_EQ(s->Snapshot().State, ConnectionState::SIGNALING);
}

// One Debug record per state change, with attributes in the fixed order state, path, code.
TEST_F(SessionTest, StateChangesAreLoggedAtDebug) {
  Config config = completed();
  auto logger = std::make_shared<testing::RecordingLogger>();
  config.Logger = logger;
  auto s = make(testing::directTicket(), config);
  s->update([](Snapshot& snap) { snap.State = ConnectionState::ICE_CONNECTING; },
            makeError(SDK_SIGNALING_FAILED));
  ASSERT_EQ(logger->records.size(), 1u);
  const auto& r = logger->records[0];
  EXPECT_EQ(r.level, LogLevel::Debug);
  EXPECT_EQ(r.message, "P2P state changed");
  ASSERT_EQ(r.attrs.size(), 3u);
  EXPECT_EQ(r.attrs[0].key + "=" + r.attrs[0].value, "state=ICE_CONNECTING");
  EXPECT_EQ(r.attrs[1].key + "=" + r.attrs[1].value, "path=UNKNOWN");
  EXPECT_EQ(r.attrs[2].key + "=" + r.attrs[2].value, "code=SDK_SIGNALING_FAILED");
}

// Shutdown writes the close frame only when asked, then closes the peer, then the socket, and
// carries on past failures from any of them. The final state, event, terminal error and Done all
// follow the transport steps.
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
    // make() uses the fixture's fakes, so each case gets a fresh log and fresh fakes, keeping
    // calls from earlier cases out of the comparison.
    log = std::make_shared<CallLog>();
    peer = std::make_shared<FakePeer>(log);
    socket = std::make_shared<FakeSocket>(log);
    if (c.transportsFail) {
      peer->closeErr = socket->writeErr = socket->closeErr = base::Error::make("broken");
    }
    auto s = make();
    // While the transports close, work has stopped but the final state is not out yet.
    Snapshot duringClose;
    bool stoppingDuringClose = false, cancelledDuringClose = false;
    // The hook runs inside peer.close, after work has stopped but before the final state is
    // published. s is set before shutdown runs, so capturing it by reference is valid here.
    peer->onClose = [&] {
      duringClose = s->Snapshot();
      stoppingDuringClose = s->isStopping();
      cancelledDuringClose = SessionTestAccess::ctx(*s)->done();
    };
    base::Error err = makeError(SDK_PROTOCOL_VIOLATION, "invalid signaling frame");
    // Taken before shutdown, so the close frame's deadline can be bounded on both sides: later
    // than this, and no more than one second after shutdown returns.
    auto before = base::Clock::now();
    s->shutdown(err, ConnectionState::FAILED, c.sendClose);

    EXPECT_EQ(log->calls(), c.want) << c.name;
    EXPECT_TRUE(stoppingDuringClose && cancelledDuringClose) << c.name;
    EXPECT_EQ(duringClose.State, ConnectionState::SIGNALING) << c.name;
    if (c.sendClose) {
      // The close frame gets a fresh one-second bound; the session's own context is over.
      ASSERT_TRUE(socket->writeDeadline) << c.name;
      EXPECT_GT(*socket->writeDeadline, before) << c.name;
      EXPECT_LE(*socket->writeDeadline, base::Clock::now() + 1s) << c.name;
      EXPECT_FALSE(socket->writeCtxEnded) << c.name;
    }
    Snapshot snap = s->Snapshot();
    EXPECT_EQ(snap.State, ConnectionState::FAILED) << c.name;
    EXPECT_EQ(snap.Path, PathState::UNAVAILABLE) << c.name;
    EXPECT_EQ(snap.LastError, "SDK_PROTOCOL_VIOLATION") << c.name;
    auto events = drainEvents(*s);
    // Shutdown queues exactly one event, and it carries the same error that reaches the terminal
    // channel.
    ASSERT_EQ(events.size(), 1u) << c.name;
    EXPECT_TRUE(events[0].Err == err) << c.name;
    auto terminal = SessionTestAccess::terminal(*s).tryReceive();
    ASSERT_TRUE(terminal) << c.name;
    EXPECT_TRUE(*terminal == err) << c.name;
    EXPECT_TRUE(s->Done().notified()) << c.name;
  }
}

// With a null peer and socket, reading the selected pair records nothing, and Close still finishes
// with Done fired and state CLOSED.
TEST_F(SessionTest, ShutdownWithoutTransports) {
  auto s = std::make_shared<Session>(testing::directTicket(), completed(), nullptr, nullptr);
  s->applySelectedPairFromPeer();
  ASSERT_TRUE(s->Close().ok());
  EXPECT_TRUE(s->Done().notified());
  EXPECT_EQ(s->Snapshot().State, ConnectionState::CLOSED);
}

// A second shutdown adds no transport calls or events. The snapshot and terminal error keep the
// first cause, whether that came from a Close or from a policy failure.
TEST_F(SessionTest, OnlyTheFirstShutdownCounts) {
  const struct {
    const char* name;
    std::function<void(Session&)> first;
    CodeCause want;
    std::string_view state;
  } cases[] = {
      {"close twice",
       [](Session& s) { ASSERT_TRUE(s.Close().ok()); },
       {"SDK_CONNECTION_CLOSED", "closed by client"},
       ConnectionState::CLOSED},
      {"close after a failure",
       [](Session& s) {
         s.shutdown(makeError(SDK_PATH_POLICY_FAILED, "selected pair violates transport policy"),
                    ConnectionState::FAILED, false);
       },
       {"SDK_PATH_POLICY_FAILED", "selected pair violates transport policy"},
       ConnectionState::FAILED},
  };
  for (const auto& c : cases) {
    log = std::make_shared<CallLog>();
    peer = std::make_shared<FakePeer>(log);
    socket = std::make_shared<FakeSocket>(log);
    auto s = make();
    c.first(*s);
    // The second Close must add nothing to this copy of the log.
    auto callsAfterFirst = log->calls();
    drainEvents(*s);
    ASSERT_TRUE(s->Close().ok());
    EXPECT_EQ(log->calls(), callsAfterFirst) << c.name;
    EXPECT_EQ(drainEvents(*s).size(), 0u) << c.name;
    EXPECT_EQ(s->Snapshot().State.str(), c.state) << c.name;
    EXPECT_EQ(s->Snapshot().LastError, c.want.code) << c.name;
    auto terminal = SessionTestAccess::terminal(*s).tryReceive();
    ASSERT_TRUE(terminal) << c.name;
    EXPECT_EQ(codeCause(*terminal), c.want) << c.name;
  }
}

// The writer thread holds the signaling write mutex until released, and Close returns while it is
// still held. The close frame is therefore skipped rather than waited for, and only the transport
// closes are logged.
TEST_F(SessionTest, CloseFrameSkippedWhileAnotherWriteHoldsTheSocket) {
  auto s = make();
  base::Notification held, release;
  std::thread writer([&] {
    std::lock_guard lock(SessionTestAccess::writeMu(*s));
    held.notify();
    release.waitUntil();
  });
  // Waits until the mutex is really held; otherwise Close could take it first and write the frame.
  held.waitUntil();
  ASSERT_TRUE(s->Close().ok());
  release.notify();
  writer.join();
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"peer.close", kSocketClose}));
  EXPECT_EQ(s->Snapshot().State, ConnectionState::CLOSED);
}

// Calls `probe` on every state change.
class ProbeLogger final : public Logger {
 public:
  explicit ProbeLogger(std::function<void()> probe) : probe_(std::move(probe)) {}
  // Ignores the record itself. The probe runs whenever the session logs a state change, which for
  // Close is the moment the final state is published.
  void log(LogLevel, std::string_view, const std::vector<LogAttr>&) override { probe_(); }

 private:
  std::function<void()> probe_;
};

// A waiting pending response with a 100-byte body and an already completed one are added. On
// Close, the waiting one must receive SDK_CONNECTION_CLOSED, status 0 and an empty body before the
// final state is logged, and Done must fire only afterwards. The completed one gets nothing, the
// map empties and the buffered total drops from 100 to 0.
TEST_F(SessionTest, ShutdownFailsWaitersThenPublishesThenFiresDone) {
  pendingResponse waiting;
  // Keeps a handle to the result channel, since the entry itself is moved into the session below.
  auto waitingResult = waiting.result;
  std::optional<size_t> resultsAtFinalState;
  // Starts true so that a probe that never runs fails the Done check.
  bool doneAtFinalState = true;
  // Declared before the logger so the probe can capture it by reference; it is assigned before
  // anything logs.
  std::shared_ptr<Session> s;
  Config config = completed();
  config.Logger = std::make_shared<ProbeLogger>([&] {
    resultsAtFinalState = waitingResult->size();
    doneAtFinalState = s->Done().notified();
  });
  s = make(testing::directTicket(), config);
  waiting.body = std::string(100, 'a');
  pendingResponse completedEntry;
  completedEntry.completed = true;
  auto completedResult = completedEntry.result;
  SessionTestAccess::addPending(*s, "waiting", std::move(waiting));
  SessionTestAccess::addPending(*s, "completed", std::move(completedEntry));
  ASSERT_EQ(SessionTestAccess::bufferedResponseBody(*s), 100);

  ASSERT_TRUE(s->Close().ok());
  // Waiters are failed before the final state is published, and done fires after it.
  EXPECT_EQ(resultsAtFinalState, 1u);
  EXPECT_FALSE(doneAtFinalState);
  auto got = waitingResult->tryReceive();
  ASSERT_TRUE(got);
  EXPECT_EQ(codeCause(got->err), (CodeCause{"SDK_CONNECTION_CLOSED", "closed by client"}));
  EXPECT_EQ(got->status, 0);
  EXPECT_TRUE(got->body.empty());
  EXPECT_FALSE(completedResult->tryReceive());
  EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
  EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 0);
}

// Done fires only after the final state is stored, so a thread woken by it reads FAILED,
// UNAVAILABLE and the failure code rather than the starting state.
TEST_F(SessionTest, DoneWaiterSeesTheFinalState) {
  auto s = make();
  Snapshot seen;
  std::thread waiter([&] {
    s->Done().waitUntil();
    seen = s->Snapshot();
  });
  s->shutdown(makeError(SDK_SIGNALING_FAILED, "signaling connection closed"),
              ConnectionState::FAILED, false);
  waiter.join();
  EXPECT_EQ(seen.State, ConnectionState::FAILED);
  EXPECT_EQ(seen.Path, PathState::UNAVAILABLE);
  EXPECT_EQ(seen.LastError, "SDK_SIGNALING_FAILED");
}

// The first shutdown is held inside peer.close. A concurrent Close must wait for that body rather
// than return early, and Done has already fired once it returns. Only one set of transport calls
// is made, and the first failure's state and code are kept.
TEST_F(SessionTest, ConcurrentShutdownWaitsForTheRunningBody) {
  auto s = make();
  base::Notification inBody, release, secondReturned;
  peer->onClose = [&] {
    inBody.notify();
    release.waitUntil();
  };
  std::thread first([&] {
    s->shutdown(makeError(SDK_PATH_POLICY_FAILED, "selected pair violates transport policy"),
                ConnectionState::FAILED, false);
  });
  inBody.waitUntil();
  bool doneWhenSecondReturned = false;
  std::thread second([&] {
    ASSERT_TRUE(s->Close().ok());
    doneWhenSecondReturned = s->Done().notified();
    secondReturned.notify();
  });
  // Lets the second call reach the guard while the body is held; a correct guard holds it
  // however long this takes, so the checks below do not depend on the pause.
  std::this_thread::sleep_for(20ms);
  // The body is still held here, so the second call must not have returned yet.
  EXPECT_FALSE(secondReturned.notified());
  release.notify();
  first.join();
  second.join();
  EXPECT_TRUE(doneWhenSecondReturned);
  EXPECT_EQ(log->calls(), (std::vector<std::string>{"peer.close", kSocketClose}));
  EXPECT_EQ(s->Snapshot().State, ConnectionState::FAILED);
  EXPECT_EQ(s->Snapshot().LastError, "SDK_PATH_POLICY_FAILED");
}

// The policy string must match in letter case too, so "direct_only" fails. DIRECT_ONLY accepts the
// host/srflx pair but rejects a relay remote end. TURN_ONLY needs relays at both ends, and an
// unknown type or protocol fails. An accepted pair is recorded with no transport calls while the
// state stays SIGNALING. A rejected one records nothing and shuts down with the close frame, peer
// close and socket close.
TEST_F(SessionTest, SelectedPairIsRecordedOrEndsTheSession) {
  using T = StackCandidateType;
  using P = StackProtocol;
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
       CandidatePair{"relay", "relay", "relay", "udp/tcp"}},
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
    ticket.TransportPolicy = c.policy;
    auto s = make(ticket);
    s->applySelectedPair(c.pair);
    Snapshot snap = s->Snapshot();
    if (c.wantLocal) {
      EXPECT_EQ(snap.LocalPair, c.wantLocal) << c.name;
      EXPECT_EQ(snap.State, ConnectionState::SIGNALING) << c.name;
      EXPECT_TRUE(log->calls().empty()) << c.name;
      continue;
    }
    EXPECT_FALSE(snap.LocalPair) << c.name;
    EXPECT_EQ(snap.State, ConnectionState::FAILED) << c.name;
    EXPECT_EQ(snap.LastError, "SDK_PATH_POLICY_FAILED") << c.name;
    auto terminal = SessionTestAccess::terminal(*s).tryReceive();
    ASSERT_TRUE(terminal) << c.name;
    EXPECT_EQ(codeCause(*terminal),
              (CodeCause{"SDK_PATH_POLICY_FAILED", "selected pair violates transport policy"}))
        << c.name;
    EXPECT_EQ(log->calls(), (std::vector<std::string>{kCloseWrite, "peer.close", kSocketClose}))
        << c.name;
  }
}

// With the agent already reporting kDirect, a host-to-host local pair is classed direct, so the
// path becomes DIRECT and ready. A later pair replaces the recorded one, here giving remote type
// prflx and protocol "udp/tcp".
TEST_F(SessionTest, MatchingPairsMakeThePathReadyOnceTheAgentAgrees) {
  auto s = make();
  s->update([](Snapshot& snap) { snap.AgentPair = kDirect; }, {});
  const StackPair hostToHost{StackCandidate{StackCandidateType::kHost, StackProtocol::kUdp},
                             StackCandidate{StackCandidateType::kHost, StackProtocol::kUdp}};
  s->applySelectedPair(hostToHost);
  EXPECT_EQ(s->Snapshot().Path, PathState::DIRECT);
  EXPECT_TRUE(s->pathReadyNotification().notified());
  // A later matching pair replaces the earlier one.
  s->applySelectedPair(
      StackPair{hostToHost.local, StackCandidate{StackCandidateType::kPrflx, StackProtocol::kTcp}});
  EXPECT_EQ(s->Snapshot().LocalPair, (CandidatePair{"direct", "host", "prflx", "udp/tcp"}));
}

// applySelectedPairFromPeer records a pair only when the peer returns both ends. An error, no
// selection, or a pair missing its remote end all record nothing, and none of them fails the
// session.
TEST_F(SessionTest, SelectedPairFromPeer) {
  const StackPair direct{StackCandidate{StackCandidateType::kHost, StackProtocol::kUdp},
                         StackCandidate{StackCandidateType::kSrflx, StackProtocol::kUdp}};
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
    // The fixture's peer is reused across cases, so each case overwrites the scripted result
    // before building its session.
    peer->selected = c.selected;
    auto s = make();
    s->applySelectedPairFromPeer();
    EXPECT_EQ(s->Snapshot().LocalPair, c.want) << c.name;
    EXPECT_EQ(s->Snapshot().State, ConnectionState::SIGNALING) << c.name;
  }
}

}  // namespace
}  // namespace p2pcore

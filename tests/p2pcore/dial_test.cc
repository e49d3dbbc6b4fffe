/*
 * Drives complete connects through connectTicket, with the platform's peer connection and
 * signaling socket replaced by fakes that log each call to a shared CallLog. A separate thread
 * plays the gateway and device, reading the client's writes and sending frames back. Harness owns
 * the fakes, the settable clock, the caller context and that thread; connect() builds a fresh
 * client each time. The tests then read the call log, the session's state records and the fakes'
 * reference counts. Together they check establishment order, the error, stage warning and cleanup
 * at each failure point, and when an established session closes on expiry.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "p2pcore/client.h"
#include "p2pcore/errors.h"
#include "p2pcore/session/session.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/gateway_fakes.h"
#include "tests/p2pcore/tunnel/fakes.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using testing::CallLog;
using testing::CodeCause;
using testing::codeCause;
using testing::eventually;
using testing::FakeDataChannel;
using testing::FakePeer;
using testing::GatewaySocket;
using testing::logged;

// The logged form of the close frame the session writes when it shuts down its signaling.
const std::string kCloseWrite = R"(socket.write {"type":"close"})";

// One connect through connectTicket against fake platform pieces, with the gateway's side
// played on a thread of its own.
struct Harness {
  // The fake peer hands out the harness's channel when asked to create one. The recording logger
  // captures state-change records for lastState().
  Harness() {
    peer->channel = std::shared_ptr<DataChannel>(channel);
    config.logger = states;
  }
  // Joins the gateway thread before the fakes it captures by reference are destroyed.
  ~Harness() { join(); }

  // The client clock reads the atomic now, so a gateway script can move time during the connect.
  // newPeer and openSignaling log their call and return the configured error when one is set,
  // otherwise the harness's shared fake. openSignaling also records the URL and the offered
  // subprotocols.
  std::shared_ptr<Client> makeClient() {
    auto made = newClient(config);
    EXPECT_TRUE(made.ok()) << made.error().text();
    auto client = *made;
    client->setClock([this] { return now.load(); });
    DialPlatform platform;
    platform.newPeer =
        [this](const std::vector<IceServer>&,
               const RtcConfiguration&) -> base::Result<std::shared_ptr<PeerConnection>> {
      log->add("platform.newPeer");
      if (peerErr) return peerErr;
      return std::shared_ptr<PeerConnection>(peer);
    };
    platform.openSignaling = [this](const base::ContextPtr&, std::string_view u,
                                    const std::vector<std::string>& offered)
        -> base::Result<std::shared_ptr<SignalingSocket>> {
      log->add("platform.openSignaling");
      url = std::string(u);
      subprotocols = offered;
      if (socketErr) return socketErr;
      return std::shared_ptr<SignalingSocket>(socket);
    };
    client->setDialPlatform(std::move(platform));
    return client;
  }

  // Rebuilt from fixedNow on each call, so the URL and token compared after a connect match what
  // connect() passed.
  SessionTicket ticket() const {
    return turn ? testing::turnTicket(testing::fixedNow())
                : testing::directTicket(testing::fixedNow());
  }
  base::Result<SessionPtr> connect() {
    auto client = makeClient();
    return client->connectTicket(caller, turn ? testing::turnRequest() : testing::directRequest(),
                                 ticket());
  }

  // The gateway's side; joined before the harness goes.
  void gateway(std::function<void()> script) { thread = std::thread(std::move(script)); }
  void join() {
    if (thread.joinable()) thread.join();
  }

  // A local candidate is gathered before the offer, so that it is written right after it.
  void candidateBeforeOffer() {
    // Runs inside the fake's offer creation, so the candidate exists before the offer does and
    // must be queued behind it.
    peer->beforeLocalOffer = [this] {
      peer->fireLocalCandidate(testing::localCandidate(testing::kLocalHost));
    };
  }

  // Reads the offer and waits until its write is over (the session then moves on), so that a
  // close frame never finds the socket busy with it.
  void offerOut() {
    ASSERT_TRUE(socket->nextWrite().has_value());
    // The session logs ICE_CONNECTING only after the offer write, so this marks that write as
    // finished.
    ASSERT_TRUE(eventually([&] { return lastState() == "ICE_CONNECTING"; }));
  }
  // Reads the offer, answers, reports the path and opens the channel, as a device would.
  void playDevice() {
    ASSERT_TRUE(socket->nextWrite().has_value());
    // The answer, then a path frame matching the policy, then the local pair and the channel
    // opening: the events a connect waits for.
    socket->send(testing::kAnswerFrame);
    socket->send(turn ? testing::kRelayPathFrame : testing::kDirectPathFrame);
    peer->firePair(turn ? testing::kLocalRelay : testing::kLocalDirect);
    channel->fireOpen();
  }
  // Reads the offer and answers with a remote candidate; returns once the answer is applied
  // (the candidate then goes straight to the peer connection).
  void answer() {
    offerOut();
    socket->send(testing::kAnswerFrame);
    // A TURN session sends no remote candidate frame, so the answer being applied is the point to
    // return at.
    if (turn) {
      ASSERT_TRUE(eventually([&] { return logged(*log, "peer.setRemoteAnswer"); }));
      return;
    }
    // In a Direct session a remote host candidate follows the answer and is applied at once.
    socket->send(testing::kRemoteHostFrame);
    ASSERT_TRUE(eventually([&] { return logged(*log, "peer.addRemoteCandidate"); }));
  }

  // The state of the last "P2P state changed" record; "" when the session never changed.
  std::string lastState() {
    // Records are scanned newest first, and the first one carrying a state attribute wins.
    std::lock_guard lock(states->mu);
    for (auto it = states->records.rbegin(); it != states->records.rend(); ++it) {
      for (const auto& a : it->attrs) {
        if (a.key == "state") return a.value;
      }
    }
    return "";
  }

  bool turn = false;
  Config config = testing::baseConfig();
  std::shared_ptr<testing::RecordingLogger> states = std::make_shared<testing::RecordingLogger>();
  std::shared_ptr<CallLog> log = std::make_shared<CallLog>();
  std::shared_ptr<FakePeer> peer = std::make_shared<FakePeer>(log);
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>();
  std::shared_ptr<GatewaySocket> socket = std::make_shared<GatewaySocket>(log);
  // Left empty for success; a row sets one to make that platform call fail.
  base::Error peerErr;
  base::Error socketErr;
  std::string url;
  std::vector<std::string> subprotocols;
  // Atomic because the client reads it on connect threads while a gateway script stores to it.
  std::atomic<Time> now{testing::fixedNow()};
  // Background by default; rows that need a deadline or cancellation replace it, together with
  // cancelCaller.
  base::ContextPtr caller = base::Context::background();
  std::function<void()> cancelCaller = [] {};
  std::thread thread;
};

// Keeps only socket writes, cutting the 13-character "socket.write " prefix to leave the frame
// JSON.
std::vector<std::string> writesOf(const CallLog& log) {
  std::vector<std::string> out;
  for (const auto& c : log.calls()) {
    if (c.starts_with("socket.write ")) out.push_back(c.substr(13));
  }
  return out;
}

// Returns calls.size() when nothing matches. An EXPECT_LT therefore fails if the first entry is
// missing, but not if only the second is.
size_t indexOf(const std::vector<std::string>& calls, const std::string& prefix) {
  for (size_t i = 0; i < calls.size(); ++i) {
    if (calls[i].starts_with(prefix)) return i;
  }
  return calls.size();
}

TEST(DialTest, ConnectsWhenTheChannelIsOpenAndBothEndsReportThePath) {
  for (bool turn : {false, true}) {
    SCOPED_TRACE(turn ? "TURN_ONLY" : "DIRECT_ONLY");
    Harness h;
    h.turn = turn;
    // The gateway speaks first: the reader must take this before the offer goes out.
    h.socket->send(turn ? testing::kRelayPathFrame : testing::kRemoteHostFrame);
    const std::string early =
        turn ? "candidate:5 1 udp 41885695 203.0.113.6 3478 typ relay" : testing::kLocalHost;
    const std::string late = turn ? "candidate:6 1 udp 41885694 203.0.113.6 3479 typ relay"
                                  : "candidate:2 1 udp 2122260222 192.0.2.11 50001 typ host";
    // Records whether the reader had already taken the gateway's early frame when the offer was
    // being created.
    bool readerFirst = false;
    h.peer->beforeLocalOffer = [&] {
      readerFirst = eventually([&] { return h.socket->unread() == 0; });
      h.peer->fireLocalCandidate(testing::localCandidate(early));
    };
    // The device answers, then gathers one more candidate and ends gathering; this later candidate
    // must be written after the early one.
    h.gateway([&] {
      h.playDevice();
      h.peer->fireLocalCandidate(testing::localCandidate(late));
      h.peer->fireLocalCandidate(std::nullopt);
    });

    auto result = h.connect();
    h.join();
    ASSERT_TRUE(result.ok()) << result.error().text();
    SessionPtr session = *result;
    Snapshot snap = session->snapshot();
    EXPECT_EQ(snap.state, ConnectionState::kConnected);
    EXPECT_EQ(snap.path, turn ? PathState::kTurnRelayed : PathState::kDirect);
    EXPECT_TRUE(readerFirst);

    EXPECT_EQ(h.url, h.ticket().signalingUrl);
    EXPECT_EQ(h.subprotocols, (std::vector<std::string>{"quillop.p2p.v1",
                                                        "quillop.jwt." + h.ticket().connectToken}));
    auto calls = h.log->calls();
    // The read limit is set before the channel is created, and the channel is created before the
    // offer.
    EXPECT_LT(indexOf(calls, "socket.setReadLimit 65536"),
              indexOf(calls, "peer.createDataChannel"));
    EXPECT_LT(indexOf(calls, "peer.createDataChannel quillop.p2p-http.v1"),
              indexOf(calls, "peer.createOffer"));
    if (!turn) {
      // The early remote candidate waited for the answer.
      EXPECT_LT(indexOf(calls, "peer.setRemoteAnswer"), indexOf(calls, "peer.addRemoteCandidate"));
    }

    // The offer first, then the candidate gathered before it, then the later one.
    ASSERT_TRUE(eventually([&] { return writesOf(*h.log).size() >= 3; }));
    auto writes = writesOf(*h.log);
    // Exactly three frames: no duplicates and no end-of-candidates frame for the nullopt.
    ASSERT_EQ(writes.size(), 3u);
    EXPECT_TRUE(writes[0].starts_with(R"({"type":"offer","sdp":"v=0\no=- 1 1 IN IP4 0.0.0.0\n",)"))
        << writes[0];
    EXPECT_NE(writes[0].find(turn ? R"("transportPolicy":"TURN_ONLY")"
                                  : R"("transportPolicy":"DIRECT_ONLY")"),
              std::string::npos);
    EXPECT_EQ(writes[1], R"({"type":"candidate","candidate":{"candidate":")" + early +
                             R"(","sdpMid":"0","sdpMLineIndex":0}})");
    EXPECT_EQ(writes[2], R"({"type":"candidate","candidate":{"candidate":")" + late +
                             R"(","sdpMid":"0","sdpMLineIndex":0}})");

    // The session outlives the connect call's contexts, and ends by Close.
    EXPECT_FALSE(session->done().notified());
    (void)session->close();
    // Close finishes the session before it returns and writes the close frame.
    EXPECT_TRUE(session->done().notified());
    EXPECT_EQ(session->snapshot().state, ConnectionState::kClosed);
    EXPECT_TRUE(logged(*h.log, kCloseWrite));
  }
}

// Each row fails one point of establishment. Setup runs before the connect and script runs on the
// gateway thread. The row then names the expected code and cause, the stage warning, calls that
// must and must not appear in the log, and the final session state. Failures before a session
// exists leave no state record. Only the local-policy and deadline rows expect the close frame to
// be written; the remote-ended rows expect it absent.
TEST(DialTest, EveryFailureReportsItsErrorAndLeavesNothingRunning) {
  const std::string none;
  struct Row {
    std::string name;
    std::function<void(Harness&)> setup;   // before the connect
    std::function<void(Harness&)> script;  // the gateway's side, when it has one
    CodeCause want;
    std::string stage;  // the stage warning, or none
    std::vector<std::string> calls;
    std::vector<std::string> absent;
    std::string finalState;  // of the session, when one was made
  };
  // Despite its name, this only makes a cancellable caller. The scripts end it with
  // errDeadlineExceeded, so no real deadline has to pass.
  auto deadline = [](Harness& h) {
    std::tie(h.caller, h.cancelCaller) = base::Context::withCancel(base::Context::background());
  };
  const Row rows[] = {
      {"peer connection fails",
       [](Harness& h) { h.peerErr = base::Error::make("certificate generation failed"); },
       nullptr,
       {"SDK_SIGNALING_FAILED", "certificate generation failed"},
       "peer_connection_init",
       {},
       {"platform.openSignaling"},
       ""},
      {"handshake fails",
       [](Harness& h) {
         // Any handshake error is reported with one fixed cause rather than the platform's text.
         h.socketErr = base::Error::make("websocket handshake failed: unexpected status 302");
       },
       nullptr,
       {"SDK_SIGNALING_FAILED", "WebSocket signaling handshake failed"},
       "websocket_handshake",
       {"peer.close"},
       {"peer.createDataChannel"},
       ""},
      {"no subprotocol selected",
       [](Harness& h) { h.socket->selected = ""; },
       nullptr,
       {"SDK_PROTOCOL_VIOLATION", "Gateway selected an invalid signaling subprotocol"},
       none,
       {"socket.close 1008 signaling protocol not selected", "peer.close"},
       {"socket.setReadLimit", "peer.createDataChannel"},
       ""},
      {"token subprotocol selected",
       [](Harness& h) { h.socket->selected = "quillop.jwt." + h.ticket().connectToken; },
       nullptr,
       {"SDK_PROTOCOL_VIOLATION", "Gateway selected an invalid signaling subprotocol"},
       none,
       {"socket.close 1008 signaling protocol not selected", "peer.close"},
       {"socket.setReadLimit"},
       ""},
      {"subprotocol in other case",
       [](Harness& h) { h.socket->selected = "QUILLOP.P2P.V1"; },
       nullptr,
       {"SDK_PROTOCOL_VIOLATION", "Gateway selected an invalid signaling subprotocol"},
       none,
       {"socket.close 1008 signaling protocol not selected"},
       {"socket.setReadLimit"},
       ""},
      {"DataChannel creation fails",
       [](Harness& h) { h.peer->channel = base::Error::make("SCTP transport unavailable"); },
       nullptr,
       {"SDK_SIGNALING_FAILED", "SCTP transport unavailable"},
       "datachannel_create",
       {"peer.close", "socket.close 1000 P2P session closed"},
       {kCloseWrite, "peer.createOffer"},
       "FAILED"},
      {"offer creation fails",
       [](Harness& h) { h.peer->offer = base::Error::make("no local credentials"); },
       nullptr,
       {"SDK_SIGNALING_FAILED", "no local credentials"},
       "offer_signaling",
       {"peer.close", "socket.close 1000 P2P session closed"},
       {"socket.write"},
       "FAILED"},
      {"local description fails",
       [](Harness& h) { h.peer->localOfferErr = base::Error::make("local description refused"); },
       nullptr,
       {"SDK_SIGNALING_FAILED", "local description refused"},
       "offer_signaling",
       {"peer.close"},
       {"socket.write"},
       "FAILED"},
      {"offer write fails",
       [](Harness& h) { h.socket->failWriteAt = 1; },
       nullptr,
       {"SDK_SIGNALING_FAILED", "signaling write failed"},
       "offer_signaling",
       {"peer.close", "socket.close 1000 P2P session closed"},
       {kCloseWrite},
       "FAILED"},
      {"remote error frame during the wait",
       nullptr,
       [](Harness& h) {
         // The error frame's code becomes the error code, with an empty cause.
         h.offerOut();
         h.socket->send(R"({"type":"error","code":"DEVICE_OFFLINE"})");
       },
       {"DEVICE_OFFLINE", ""},
       none,
       {"peer.close"},
       {kCloseWrite},
       "FAILED"},
      {"remote error frame while the early candidates go out",
       [](Harness& h) {
         h.candidateBeforeOffer();
         // The gateway refuses the offer at once: by the time the queued candidate is written
         // the session has been shut down with the gateway's code and its socket is closed.
         h.socket->onWrite = [&h](const std::string&, int n) {
           if (n != 1) return;
           h.socket->send(R"({"type":"error","code":"DEVICE_OFFLINE"})");
           EXPECT_TRUE(eventually([&h] { return logged(*h.log, "socket.close"); }));
         };
         h.socket->failWriteAt = 2;
       },
       nullptr,
       {"DEVICE_OFFLINE", ""},
       none,
       {"peer.close"},
       {kCloseWrite},
       "FAILED"},
      {"remote error frame read only after the early candidates' write broke",
       [](Harness& h) {
         // The candidate write breaks before any refusal arrives.
         h.candidateBeforeOffer();
         h.socket->failWriteAt = 2;
       },
       [](Harness& h) {
         // The gateway's refusal reaches the reader after the writer has seen the broken
         // socket: the refusal is still the error to report.
         ASSERT_TRUE(eventually([&h] {
           return std::ranges::count_if(h.log->calls(), [](const std::string& c) {
                    return c.starts_with("socket.write");
                  }) >= 2;
         }));
         // Gives the writer time to act on the broken socket before the refusal reaches the
         // reader.
         std::this_thread::sleep_for(50ms);
         h.socket->send(R"({"type":"error","code":"DEVICE_OFFLINE"})");
       },
       {"DEVICE_OFFLINE", ""},
       none,
       {"peer.close"},
       {kCloseWrite},
       "FAILED"},
      {"remote close frame during the wait",
       nullptr,
       [](Harness& h) {
         h.offerOut();
         h.socket->send(testing::kCloseFrame);
       },
       {"SDK_CONNECTION_CLOSED", "remote closed session"},
       none,
       {},
       {kCloseWrite},
       "CLOSED"},
      {"signaling socket lost during the wait",
       nullptr,
       [](Harness& h) {
         h.offerOut();
         h.socket->drop();
       },
       {"SDK_SIGNALING_FAILED", "signaling connection closed"},
       none,
       {},
       {kCloseWrite},
       "FAILED"},
      {"ICE fails after the answer",
       nullptr,
       [](Harness& h) {
         h.answer();
         // Once an answer was applied, an ICE failure in a Direct session is reported as Direct
         // being unavailable; the next row shows a different code before any answer.
         h.peer->fireState(StackConnectionState::kFailed);
       },
       {"SDK_DIRECT_UNAVAILABLE", "ICE_FAILED"},
       none,
       {},
       {kCloseWrite},
       "FAILED"},
      {"ICE fails before any answer",
       nullptr,
       [](Harness& h) {
         h.offerOut();
         h.peer->fireState(StackConnectionState::kFailed);
       },
       {"SDK_CONNECTION_CLOSED", "WebRTC connection failed"},
       none,
       {},
       {kCloseWrite},
       "FAILED"},
      {"local relay candidate in a Direct session",
       nullptr,
       [](Harness& h) {
         h.offerOut();
         // A relay candidate is refused before it is written, so no candidate frame goes out.
         h.peer->fireLocalCandidate(testing::localCandidate(testing::kLocalRelayLine));
       },
       {"SDK_PATH_POLICY_FAILED", "local candidate violates transport policy"},
       none,
       {kCloseWrite},
       {R"(socket.write {"type":"candidate")"},
       "FAILED"},
      {"selected pair is relayed in a Direct session",
       nullptr,
       [](Harness& h) {
         h.offerOut();
         h.peer->firePair(testing::kLocalRelay);
       },
       {"SDK_PATH_POLICY_FAILED", "selected pair violates transport policy"},
       none,
       {kCloseWrite},
       {},
       "FAILED"},
      {"DataChannel closed by the remote",
       nullptr,
       [](Harness& h) {
         h.offerOut();
         h.channel->fireClose();
       },
       {"SDK_CONNECTION_CLOSED", "DataChannel closed"},
       none,
       {},
       {kCloseWrite},
       "CLOSED"},
      {"Direct answered but no path within the budget",
       deadline,
       [](Harness& h) {
         // After the answer, the deadline is reported as DIRECT_TIMEOUT; before any answer, the
         // next row gets a plain connect timeout.
         h.answer();
         h.caller->finish(base::errDeadlineExceeded());
       },
       {"SDK_DIRECT_UNAVAILABLE", "DIRECT_TIMEOUT"},
       none,
       {kCloseWrite},
       {},
       "FAILED"},
      {"Direct never answered",
       deadline,
       [](Harness& h) {
         h.offerOut();
         h.caller->finish(base::errDeadlineExceeded());
       },
       {"SDK_CONNECT_TIMEOUT", "context deadline exceeded"},
       none,
       {kCloseWrite},
       {},
       "FAILED"},
      {"caller cancels",
       deadline,
       [](Harness& h) {
         h.answer();
         // Cancellation shares the connect-timeout code, with the context's cancel text as cause.
         h.cancelCaller();
       },
       {"SDK_CONNECT_TIMEOUT", "context canceled"},
       none,
       {kCloseWrite},
       {},
       "FAILED"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Captures warnings for the harness's whole life, including its teardown.
    base::log::Capture warnings;
    base::Result<SessionPtr> result = SessionPtr();
    {
      Harness h;
      if (row.setup) row.setup(h);
      if (row.script) h.gateway([&h, &row] { row.script(h); });
      result = h.connect();
      h.join();
      ASSERT_FALSE(result.ok());
      EXPECT_EQ(codeCause(result.error()), row.want);
      for (const auto& c : row.calls) EXPECT_TRUE(logged(*h.log, c)) << c;
      for (const auto& c : row.absent) EXPECT_FALSE(logged(*h.log, c)) << c;
      EXPECT_EQ(h.lastState(), row.finalState);
      // The session, its tasks and its callbacks are gone: nothing else holds the transports.
      EXPECT_EQ(h.peer.use_count(), 1);
      EXPECT_EQ(h.socket.use_count(), 1);
      // The harness's own and, when it is scripted to succeed, the peer's creation result.
      EXPECT_EQ(h.channel.use_count(), h.peer->channel.ok() ? 2 : 1);
    }
    auto lines = warnings.lines();
    if (row.stage.empty()) {
      // lines.front() is streamed only on failure, and then the list is non-empty.
      EXPECT_TRUE(lines.empty()) << lines.front();
    } else {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_TRUE(lines[0].ends_with(" WARN P2P signaling stage failed stage=" + row.stage + "\n"))
          << lines[0];
    }
  }
}

// A TURN session that was answered but never found a path reports a plain connect timeout, not the
// Direct-unavailable code.
TEST(DialTest, TurnSessionWithoutAPathTimesOutPlainly) {
  Harness h;
  h.turn = true;
  std::tie(h.caller, h.cancelCaller) = base::Context::withCancel(base::Context::background());
  h.gateway([&] {
    h.answer();
    h.caller->finish(base::errDeadlineExceeded());
  });
  auto result = h.connect();
  h.join();
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(codeCause(result.error()),
            (CodeCause{"SDK_CONNECT_TIMEOUT", "context deadline exceeded"}));
}

// Going by these cases, the Direct ticket's session expires 3h after fixedNow and the TURN
// credentials 1h after it. The session closes at the earlier of the two. Worked example: an
// advance of 3h-1s leaves 1s, so the session is still open on return and closes about a second
// later. An advance of 2h on TURN is past the 1h credentials, so it closes at once.
TEST(DialTest, ExpiryClosesTheSessionAtTheEarlierOfSessionAndCredentialExpiry) {
  enum class Closes { kAtOnce, kASecondLater, kNotYet };
  const struct {
    const char* name;
    bool turn;
    Duration advance;  // how far the clock moves before the session connects
    Closes closes;
  } cases[] = {
      {"session expiry already past", false, 3h + 1s, Closes::kAtOnce},
      {"session expiry reached exactly", false, 3h, Closes::kAtOnce},
      {"a second before the session expiry", false, 3h - 1s, Closes::kASecondLater},
      {"TURN credentials expired, session still valid", true, 2h, Closes::kAtOnce},
      {"TURN credentials expire exactly now", true, 1h, Closes::kAtOnce},
      {"neither expired yet", true, 30min, Closes::kNotYet},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.turn = c.turn;
    h.gateway([&] {
      ASSERT_TRUE(h.socket->nextWrite().has_value());
      h.socket->send(testing::kAnswerFrame);
      h.socket->send(c.turn ? testing::kRelayPathFrame : testing::kDirectPathFrame);
      h.peer->firePair(c.turn ? testing::kLocalRelay : testing::kLocalDirect);
      // Moved before the channel opens, so the connect reads the advanced time when it works out
      // the time left.
      h.now.store(testing::fixedNow() + c.advance);
      h.channel->fireOpen();
    });
    auto result = h.connect();
    h.join();
    ASSERT_TRUE(result.ok()) << result.error().text();
    SessionPtr session = *result;
    // The timer counts in real time from here: the clock is not read again.
    if (c.closes != Closes::kAtOnce) {
      EXPECT_FALSE(session->done().notified());
    }
    if (c.closes == Closes::kNotYet) {
      (void)session->close();
      continue;
    }
    ASSERT_TRUE(session->done().waitFor(testing::kScriptWait));
    Snapshot snap = session->snapshot();
    EXPECT_EQ(snap.state, ConnectionState::kClosed);
    EXPECT_EQ(snap.lastError, "SDK_CONNECTION_CLOSED");
    // The snapshot keeps only the code; the terminal error carries the "session expired" cause.
    auto err = SessionTestAccess::terminal(*session).tryReceive();
    ASSERT_TRUE(err.has_value());
    EXPECT_EQ(codeCause(*err), (CodeCause{"SDK_CONNECTION_CLOSED", "session expired"}));
    EXPECT_TRUE(logged(*h.log, kCloseWrite));
  }
}

}  // namespace
}  // namespace p2pcore

/*
 * Tests the peer connection end to end between two connections on loopback, plus the rule that
 * turns ICE and DTLS states into one connection state. Most tests build a PeerPair, create a
 * channel on the offerer, call negotiate(), and then poll the logs the harness fills from
 * callbacks with waitUntil. Log fields are read inside log.with(), the same wrapper the callbacks
 * write through. The cases cover echo of messages up to the remote's announced size and
 * message-size limits taken from the answer. They also cover channel-id parity, refusal of remote
 * channels, failure on a throwing handler, a fingerprint mismatch or a silent DTLS peer, bad
 * descriptions and candidates, and closing from inside callbacks.
 */
#include "rtc/peer_connection/peer_connection.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include "rtc/datachannel/dcep.h"
#include "rtc/dtls/certificate.h"
#include "rtc/ice/agent.h"
#include "rtc/peer_connection/connection_state.h"
#include "rtc/sdp/data_session.h"
#include "tests/rtc_stack/pc_harness.h"

namespace rtc {
namespace {

using testing::loopbackConfig;
using testing::PeerPair;
using testing::waitUntil;
using testing::watchChannel;

// Fills n bytes with seed + 31*i, wrapped to a byte, so that seed 2 gives 2, 33, 64, 95 and so on;
// giving message i seed i lets an echo be matched to the message it answers.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 31);
  return v;
}

// A closed flag wins over every transport state, a failed transport on either side gives failed,
// and ICE disconnected gives disconnected. Connected needs ICE connected with DTLS connected, and
// the table also keeps connected when DTLS reports closed under a connected ICE.
TEST(ConnectionState, FollowsTheTransports) {
  using I = ice::ConnectionState;
  using D = TransportState;
  using P = PeerConnectionState;
  struct Case {
    bool closed;
    I ice;
    D dtls;
    P want;
  } cases[] = {
      {false, I::kNew, D::kNew, P::kNew},
      {false, I::kChecking, D::kNew, P::kConnecting},
      {false, I::kConnected, D::kNew, P::kConnecting},
      {false, I::kConnected, D::kConnecting, P::kConnecting},
      {false, I::kConnected, D::kConnected, P::kConnected},
      {false, I::kConnected, D::kClosed, P::kConnected},
      {false, I::kDisconnected, D::kConnected, P::kDisconnected},
      {false, I::kConnected, D::kFailed, P::kFailed},
      {false, I::kFailed, D::kConnected, P::kFailed},
      {true, I::kConnected, D::kConnected, P::kClosed},
  };
  for (const auto& c : cases) {
    // The streamed text names the expected state and both inputs, so a failing row can be told
    // apart from the others.
    EXPECT_EQ(deriveConnectionState(c.closed, c.ice, c.dtls), c.want)
        << toString(c.want) << " from ice " << ice::toString(c.ice) << ", dtls "
        << toString(c.dtls);
  }
}

TEST(PeerConnection, ConnectsAndCarriesMessagesBothWays) {
  PeerPair pair;
  // The channel is made before negotiation; watchChannel records its events in the offerer's log
  // as the event name, a space and the label.
  auto made = pair.offerer.pc->createDataChannel("quillop.p2p-http.v1");
  ASSERT_TRUE(made.ok());
  auto ch = *made;
  watchChannel(ch, pair.offerer.log);
  pair.negotiate();
  // Both sides must report the channel open; only then are the connection state, candidate pair
  // and descriptions checked.
  ASSERT_TRUE(waitUntil([&] {
    return pair.offerer.log.sawEvent("open quillop.p2p-http.v1") &&
           pair.answerer.log.sawEvent("open quillop.p2p-http.v1");
  }));
  // On loopback each side should have picked a host-to-host UDP pair, passed through connecting,
  // and put its gathered candidates into its local description as a=candidate lines.
  for (auto* p : {&pair.offerer, &pair.answerer}) {
    EXPECT_EQ(p->pc->connectionState(), PeerConnectionState::kConnected);
    EXPECT_TRUE(p->log.sawState(PeerConnectionState::kConnecting));
    auto sel = p->pc->selectedCandidatePair();
    ASSERT_TRUE(sel.has_value());
    EXPECT_EQ(sel->local.type, "host");
    EXPECT_EQ(sel->remote.type, "host");
    EXPECT_EQ(sel->local.protocol, "udp");
    EXPECT_FALSE(p->log.with([&] { return p->log.pairs.empty(); }));
    auto local = p->pc->localDescription();
    ASSERT_TRUE(local.has_value());
    EXPECT_NE(local->sdp.find("a=candidate:"), std::string::npos);
  }
  // The offerer's first trickled candidate is tagged for the single data section, mid "0" at index
  // 0; rfind at position 0 is a prefix test for "candidate:".
  EXPECT_TRUE(pair.offerer.log.with([&] {
    return pair.offerer.log.candidates[0].sdpMid == "0" &&
           pair.offerer.log.candidates[0].sdpMLineIndex == 0 &&
           pair.offerer.log.candidates[0].candidate.rfind("candidate:", 0) == 0;
  }));

  // at(0) throws if the answerer received no channel, which fails the test instead of reading past
  // the end.
  auto remote = pair.answerer.log.with([&] { return pair.answerer.log.remoteChannels.at(0); });
  // The answerer's channel is the offerer's own, seen from the far side, so its id has the parity
  // the offerer picked.
  EXPECT_EQ(ch->id().value() % 2, remote->id().value() % 2);
  // The answerer echoes; sizes from empty to the largest message the remote accepts.
  remote->onMessage([echo = remote.get()](std::vector<uint8_t>&& d, bool text) {
    // A raw pointer is captured, since a shared_ptr to the channel inside its own handler would
    // keep the channel alive through itself. The echo inverts the text flag, so a text message
    // comes back binary.
    EXPECT_FALSE(echo->send(d, !text));
  });
  // Message i goes out with seed i and as text when i is even; the sizes run from empty up to
  // 262144, the size checked at the end as the remote's limit, and include two empty messages.
  const size_t sizes[] = {0, 1, 1000, 16384, 65536, 262144, 0, 7};
  for (size_t i = 0; i < std::size(sizes); ++i) {
    // send returns an error object that is true only on failure, so ASSERT_FALSE means the message
    // was accepted.
    ASSERT_FALSE(ch->send(pattern(sizes[i], uint8_t(i)), i % 2 == 0));
  }
  ASSERT_TRUE(waitUntil([&] { return pair.offerer.log.messageCount() == std::size(sizes); }));
  pair.offerer.log.with([&] {
    for (size_t i = 0; i < std::size(sizes); ++i) {
      // Every echo must come back in sending order with the same bytes and the inverted flag: text
      // on odd indices.
      EXPECT_EQ(pair.offerer.log.messages[i].first, pattern(sizes[i], uint8_t(i))) << i;
      EXPECT_EQ(pair.offerer.log.messages[i].second, i % 2 != 0) << i;
    }
    return 0;
  });
  // Once every echo has arrived, nothing the offerer sent is left buffered.
  EXPECT_EQ(ch->bufferedAmount(), 0u);
  EXPECT_EQ(ch->maxMessageSize(), 262144u);
  // One byte over the announced 262144 is refused at once by send, before anything is queued.
  EXPECT_TRUE(ch->send(pattern(262145, 1)));

  // Closing one side closes the channel on the other.
  pair.offerer.pc->close();
  // Closing an already closed connection must do nothing and must not fail.
  pair.offerer.pc->close();
  EXPECT_EQ(pair.offerer.pc->connectionState(), PeerConnectionState::kClosed);
  EXPECT_EQ(pair.offerer.pc->signalingState(), SignalingState::kClosed);
  // The offerer's close must reach the answerer as a close event on its copy of the channel.
  ASSERT_TRUE(waitUntil([&] { return pair.answerer.log.sawEvent("close quillop.p2p-http.v1"); }));
  EXPECT_EQ(ch->readyState(), ReadyState::kClosed);
  // A closed connection refuses to make new offers.
  EXPECT_TRUE(pair.offerer.pc->createOffer().error());
}

// What the answer announces bounds what the offerer may send: a larger message fails at
// once, and the channel goes on carrying the next ones.
TEST(PeerConnection, RemoteMaxMessageSizeBoundsSends) {
  struct Case {
    const char* name;
    const char* announced;  // nullptr: no a=max-message-size line
    uint64_t limit;         // 0: no limit of the remote's own
  } cases[] = {
      {"absent", nullptr, 65536},
      {"small", "1000", 1000},
      {"no limit", "0", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    PeerPair pair;
    auto made = pair.offerer.pc->createDataChannel("sized");
    ASSERT_TRUE(made.ok());
    auto ch = *made;
    // The offerer applies the rewritten answer, so the size it learns is the one the case
    // announces, or none.
    pair.negotiate([&](std::string& answer) {
      const size_t at = answer.find("a=max-message-size:262144\r\n");
      ASSERT_NE(at, std::string::npos);
      // 27 is the length of the matched line: 19 characters of "a=max-message-size:", 6 digits and
      // the CRLF. An empty replacement removes the line.
      answer.replace(at, 27,
                     c.announced ? "a=max-message-size:" + std::string(c.announced) + "\r\n" : "");
    });
    ASSERT_TRUE(waitUntil([&] { return pair.answerer.log.sawEvent("open sized"); }));
    ASSERT_TRUE(waitUntil([&] { return ch->readyState() == ReadyState::kOpen; }));
    // Without a limit of the remote's own, the stack's send buffer bounds a message; the
    // answerer still takes only what it announced, so that is what travels here.
    uint64_t largest = c.limit;
    // With no remote limit, maxMessageSize reports a local bound of at least 1 MiB. With "absent"
    // the default of 65536 applies, and with "small" exactly 1000.
    if (c.limit == 0) {
      EXPECT_GE(ch->maxMessageSize(), 1u << 20);
      largest = 262144;
    } else {
      EXPECT_EQ(ch->maxMessageSize(), c.limit);
    }
    ASSERT_FALSE(ch->send(pattern(largest, 1)));
    // One byte over the reported maximum fails with this text, the channel stays open, and a small
    // send right after still goes through.
    auto err = ch->send(pattern(ch->maxMessageSize() + 1, 2));
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), "message is larger than the remote accepts");
    EXPECT_EQ(ch->readyState(), ReadyState::kOpen);
    ASSERT_FALSE(ch->send(pattern(3, 3)));
    // Exactly two messages reach the answerer, the largest then the small one, so the refused
    // message never travelled.
    ASSERT_TRUE(waitUntil([&] { return pair.answerer.log.messageCount() == 2; }));
    pair.answerer.log.with([&] {
      EXPECT_EQ(pair.answerer.log.messages[0].first, pattern(largest, 1));
      EXPECT_EQ(pair.answerer.log.messages[1].first, pattern(3, 3));
      return 0;
    });
  }
}

TEST(PeerConnection, AnswererCanOpenChannelsToo) {
  PeerPair pair;
  ASSERT_TRUE(pair.offerer.pc->createDataChannel("first").ok());
  pair.negotiate();
  ASSERT_TRUE(waitUntil([&] { return pair.answerer.log.sawEvent("open first"); }));
  // The answerer opens a channel after the first one is up. The options show up on the offerer's
  // side as unordered, with maxRetransmits 0 and protocol "p".
  auto back = pair.answerer.pc->createDataChannel("back", {false, 0, {}, "p"});
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(waitUntil([&] { return pair.offerer.log.sawEvent("open back"); }));
  // The offerer's first received channel is "back", so its options can be checked there.
  auto seen = pair.offerer.log.with([&] { return pair.offerer.log.remoteChannels.at(0); });
  EXPECT_FALSE(seen->ordered());
  EXPECT_EQ(seen->maxRetransmits(), 0);
  EXPECT_EQ(seen->protocol(), "p");
  // The answerer's own channel and the one it received from the offerer have ids of different
  // parity.
  EXPECT_NE(
      (*back)->id().value() % 2,
      pair.answerer.log.with([&] { return pair.answerer.log.remoteChannels.at(0); })->id().value() %
          2)
      << "each side takes ids of its own parity";
}

// A side that uses only its own channel (the sidecar's setting) refuses the remote's: the
// remote sees its channel close, while the channel this side made works both ways.
TEST(PeerConnection, RemoteChannelsAreRefusedWhenNotAccepted) {
  Configuration refusing = loopbackConfig();
  refusing.acceptRemoteChannels = false;
  // Both connections come from the refusing configuration; the test checks that "mine" still opens
  // at the answerer while "theirs" is refused.
  PeerPair pair(refusing);
  auto mine = pair.offerer.pc->createDataChannel("mine");
  ASSERT_TRUE(mine.ok());
  watchChannel(*mine, pair.offerer.log);
  pair.negotiate();
  ASSERT_TRUE(waitUntil([&] { return pair.answerer.log.sawEvent("open mine"); }));
  auto theirs = pair.answerer.pc->createDataChannel("theirs");
  ASSERT_TRUE(theirs.ok());
  // The refusal may come back before a handler could be set here: the state tells.
  ASSERT_TRUE(waitUntil([&] { return (*theirs)->readyState() == ReadyState::kClosed; }));
  // A refused channel is never handed to the offerer's application.
  EXPECT_TRUE(pair.offerer.log.with([&] { return pair.offerer.log.remoteChannels.empty(); }));

  // The channel this side made still carries data after a refusal on the same association.
  ASSERT_FALSE((*mine)->sendText("still mine"));
  ASSERT_TRUE(waitUntil([&] { return pair.answerer.log.messageCount() == 1; }));
  EXPECT_EQ((*mine)->readyState(), ReadyState::kOpen);
  // A label one byte longer than dcep::kMaxLabelBytes is refused when the channel is created.
  EXPECT_TRUE(
      pair.offerer.pc->createDataChannel(std::string(dcep::kMaxLabelBytes + 1, 'x')).error());
}

// A handler that throws loses work the connection needed: the connection fails, and says so,
// instead of ending the process.
TEST(PeerConnection, AThrowingHandlerFailsTheConnection) {
  PeerPair pair;
  // The handler throws as soon as the offerer's channel reaches the answerer.
  pair.answerer.pc->onDataChannel([](std::shared_ptr<DataChannel>) { throw std::bad_alloc(); });
  ASSERT_TRUE(pair.offerer.pc->createDataChannel("c").ok());
  pair.negotiate();
  // The exception ends up as a failed connection state on the answerer rather than leaving the
  // callback.
  ASSERT_TRUE(waitUntil([&] { return pair.answerer.log.sawState(PeerConnectionState::kFailed); }));
  EXPECT_EQ(pair.answerer.pc->connectionState(), PeerConnectionState::kFailed);
  // close still moves a failed connection to closed.
  pair.answerer.pc->close();
  EXPECT_EQ(pair.answerer.pc->connectionState(), PeerConnectionState::kClosed);
}

TEST(PeerConnection, FingerprintMismatchFailsBothSides) {
  PeerPair pair;
  ASSERT_TRUE(pair.offerer.pc->createDataChannel("x").ok());
  pair.negotiate([](std::string& answer) {
    // Change one digit of the answerer's fingerprint.
    size_t at = answer.find("a=fingerprint:sha-256 ") + 22;
    // Swapping between 'A' and 'B' always changes the digit, whatever it was.
    answer[at] = answer[at] == 'A' ? 'B' : 'A';
  });
  ASSERT_TRUE(waitUntil([&] {
    return pair.offerer.log.sawState(PeerConnectionState::kFailed) &&
           pair.answerer.log.sawState(PeerConnectionState::kFailed);
  }));
  // No channel opens, and the answerer never reaches connected before failing.
  EXPECT_FALSE(pair.offerer.log.sawEvent("open x"));
  EXPECT_FALSE(pair.answerer.log.sawState(PeerConnectionState::kConnected));
}

TEST(PeerConnection, RefusesBadDescriptionsAndCandidatesWithoutHarm) {
  PeerPair pair;
  // The answerer has no description yet, so each case below is tried on a fresh connection.
  auto& pc = *pair.answerer.pc;
  auto offer = pair.offerer.pc->createOffer();
  ASSERT_TRUE(offer.ok());
  struct Case {
    const char* name;
    SessionDescription d;
  } cases[] = {
      {"empty", {SdpType::kOffer, ""}},
      {"not sdp", {SdpType::kOffer, "hello world"}},
      {"answer without offer", {SdpType::kAnswer, offer->sdp}},
      {"no data section",
       {SdpType::kOffer,
        "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\nm=audio 9 RTP/AVP 0\r\n"}},
      {"bad candidate",
       {SdpType::kOffer, offer->sdp + "a=candidate:1 1 udp 1 1.2.3.4 port typ host\r\n"}},
      {"holdconn",
       {SdpType::kOffer,
        [&] {
          std::string s = offer->sdp;
          // 7 is the length of "actpass"; with holdconn offered there is no setup the answer can
          // take.
          s.replace(s.find("actpass"), 7, "holdconn");
          return s;
        }()}},
  };
  // Each bad description returns an error, which is true.
  for (const auto& c : cases) EXPECT_TRUE(pc.setRemoteDescription(c.d)) << c.name;
  EXPECT_TRUE(pc.addIceCandidate({"candidate:1 1 udp 1 127.0.0.1 9 typ host", "0", 0}))
      << "no remote description yet";
  // Refused input leaves nothing half applied: no answer can be made and signalling is still
  // stable.
  EXPECT_TRUE(pc.createAnswer().error());
  EXPECT_EQ(pc.signalingState(), SignalingState::kStable);

  // The real offer still works afterwards.
  ASSERT_FALSE(pc.setRemoteDescription(*offer));
  EXPECT_EQ(pc.signalingState(), SignalingState::kHaveRemoteOffer);
  struct CandidateCase {
    IceCandidateInit c;
    bool ok;
  } candidates[] = {
      {{"candidate:1 1 udp 2130706431 127.0.0.1 9 typ host", "0", 0}, true},
      {{"1 1 udp 2130706431 127.0.0.1 10 typ host", std::nullopt, std::nullopt}, true},
      {{"candidate:1 1 udp 2130706431 127.0.0.1 11 typ host", std::nullopt, 0}, true},
      {{"candidate:1 1 udp 2130706431 127.0.0.1 12 typ host", "7", 0}, false},
      {{"candidate:1 1 udp 2130706431 127.0.0.1 13 typ host", std::nullopt, 3}, false},
      // An empty mid is no mid (pion sends one), so the index decides.
      {{"candidate:1 1 udp 2130706431 127.0.0.1 14 typ host", "", 0}, true},
      {{"candidate:1 1 udp 2130706431 127.0.0.1 15 typ host", "", 2}, false},
      {{"candidate:garbage", "0", 0}, false},
      {{"", "0", 0}, true},  // end of candidates
  };
  // A case passes when the absence of an error matches ok. The cases cover a missing "candidate:"
  // prefix (accepted), an unknown mid "7" or index 3 (refused), and an empty string (end of
  // candidates, accepted).
  for (const auto& c : candidates) {
    EXPECT_EQ(!pc.addIceCandidate(c.c), c.ok) << c.c.candidate;
  }
  // Once the remote offer is applied, an answer can be made.
  auto answer = pc.createAnswer();
  ASSERT_TRUE(answer.ok());
  // A local description must be one this connection produced; the offer's text labelled as an
  // answer is refused.
  EXPECT_TRUE(pc.setLocalDescription({SdpType::kAnswer, offer->sdp}))
      << "a description this connection did not make";
  EXPECT_FALSE(pc.setLocalDescription(*answer));
  // A second remote offer after the answer is applied is refused.
  EXPECT_TRUE(pc.setRemoteDescription(*offer)) << "renegotiation";
}

// The opener's channel opens as its open message leaves: closing the connection right then
// must still let the peer see the channel open, then close.
TEST(PeerConnection, ChannelClosedAsItOpensStillReachesThePeer) {
  PeerPair pair;
  auto ch = pair.offerer.pc->createDataChannel("brief");
  ASSERT_TRUE(ch.ok());
  // A raw pointer lets the open handler close the connection without the handler owning it.
  PeerConnection* offerer = pair.offerer.pc.get();
  (*ch)->onOpen([offerer] { offerer->close(); });
  pair.negotiate();
  // The answerer must see the channel close, and must also have seen it open first.
  EXPECT_TRUE(waitUntil([&] { return pair.answerer.log.sawEvent("close brief"); }));
  EXPECT_TRUE(pair.answerer.log.sawEvent("open brief"));
}

TEST(PeerConnection, CloseFromInsideCallbacksIsSafe) {
  PeerPair pair;
  auto ch = pair.offerer.pc->createDataChannel("c");
  ASSERT_TRUE(ch.ok());
  // The count is atomic because waitUntil reads it while the callbacks increment it.
  std::atomic<int> closes{0};
  PeerConnection* offerer = pair.offerer.pc.get();
  // The answerer closes as its channel arrives; that ends the association, and the
  // offerer closes (twice) inside its channel's close event. The opener's channel opens
  // before the peer has it, so closing there first could leave the answerer nothing.
  pair.answerer.pc->onDataChannel([&pair, &closes](std::shared_ptr<DataChannel>) {
    // The answerer closes itself from inside its own onDataChannel callback.
    pair.answerer.pc->close();
    ++closes;
  });
  (*ch)->onClose([offerer, &closes] {
    // Closing twice from inside the channel's close event must be harmless.
    offerer->close();
    offerer->close();
    ++closes;
  });
  pair.negotiate();
  // Each of the two handlers ran, so both closes from inside callbacks returned.
  ASSERT_TRUE(waitUntil([&] { return closes == 2; }));
  EXPECT_EQ(offerer->connectionState(), PeerConnectionState::kClosed);
  EXPECT_EQ(pair.answerer.pc->connectionState(), PeerConnectionState::kClosed);
  EXPECT_TRUE(waitUntil([&] { return (*ch)->readyState() == ReadyState::kClosed; }));
}

}  // namespace
}  // namespace rtc

namespace rtc {
namespace {

// The remote is an ICE agent with nothing above it: ICE connects, DTLS never answers.
TEST(PeerConnection, PeerThatNeverCompletesDtlsFails) {
  auto config = loopbackConfig();
  // A 1 s handshake timeout makes the failure come quickly.
  config.dtlsHandshakeTimeout = std::chrono::milliseconds(1000);
  // This test builds one connection by itself; its remote is a bare ICE agent run on its own
  // io_context thread.
  auto made = PeerConnection::create(config);
  ASSERT_TRUE(made.ok());
  auto pc = std::move(*made);
  testing::PeerLog log;
  // With no PeerPair here, state changes are logged by hand into a local PeerLog.
  pc->onConnectionStateChange(
      [&log](PeerConnectionState s) { log.with([&] { log.states.push_back(s); }); });
  auto ch = pc->createDataChannel("never");
  ASSERT_TRUE(ch.ok());
  watchChannel(*ch, log);

  auto io = std::make_shared<boost::asio::io_context>();
  // The work guard keeps run() going until it is reset during teardown, even when the agent has
  // nothing queued.
  auto work = boost::asio::make_work_guard(*io);
  std::thread net([io] { io->run(); });
  // mu guards the candidates and the gathered flag, which the agent's callbacks write on the net
  // thread and this thread reads.
  std::mutex mu;
  std::vector<std::string> agentCandidates;
  bool agentGathered = false;
  ice::AgentConfig ac;
  // The connection makes the offer, so the agent takes the controlled role of the answering side.
  ac.role = ice::Role::kControlled;
  // The agent uses the same interfaces and ICE timing as the connection, so both gather on
  // loopback.
  ac.interfaces = loopbackConfig().interfaces;
  ac.timing = loopbackConfig().iceTiming;
  ice::AgentCallbacks cb;
  cb.onLocalCandidate = [&](const ice::Candidate& c) {
    std::lock_guard l(mu);
    agentCandidates.push_back(ice::formatCandidate(c));
  };
  cb.onGatheringDone = [&] {
    std::lock_guard l(mu);
    agentGathered = true;
  };
  auto agent = ice::Agent::create(*io, ac, cb);
  ASSERT_TRUE(agent.ok());

  auto offer = pc->createOffer();
  ASSERT_TRUE(offer.ok());
  // Applying the offer locally starts gathering on the connection; the agent then takes its
  // credentials from the same offer text.
  ASSERT_FALSE(pc->setLocalDescription(*offer));
  auto remoteOffer = sdp::readRemoteTransport(*sdp::parse(offer->sdp));
  (*agent)->setRemoteCredentials(remoteOffer->iceUfrag, remoteOffer->icePwd);
  (*agent)->gather();
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard l(mu);
    return agentGathered;
  }));
  // A freshly generated certificate that no DTLS endpoint ever holds. The answer names its
  // fingerprint, so no handshake can succeed.
  auto stranger = dtls::Certificate::generate();
  ASSERT_TRUE(stranger.ok());
  // The answer carries the agent's credentials, the stranger's fingerprint, SCTP port 5000 and
  // max-message-size 262144. {1, 1} fills the origin line's two numbers, as {42, 3} gives "o=- 42
  // 3" in the SDP tests.
  auto answer = sdp::createAnswer(
      *sdp::parse(offer->sdp),
      {(*agent)->localUfrag(), (*agent)->localPassword(), (*stranger)->fingerprint(), 5000, 262144},
      {1, 1});
  ASSERT_TRUE(answer.ok());
  {
    std::lock_guard l(mu);
    // The agent's candidates go into section 0, followed by an end-of-candidates line.
    sdp::addCandidates(*answer, 0, agentCandidates, true);
  }
  ASSERT_FALSE(pc->setRemoteDescription({SdpType::kAnswer, sdp::serialize(*answer)}));
  // ICE connects with the agent but DTLS gets no reply, so the timeout fails the connection
  // without it ever being connected. The channel never opens and stays connecting.
  ASSERT_TRUE(waitUntil([&] { return log.sawState(PeerConnectionState::kFailed); }));
  EXPECT_FALSE(log.sawState(PeerConnectionState::kConnected));
  EXPECT_FALSE(log.sawEvent("open never"));
  EXPECT_EQ((*ch)->readyState(), ReadyState::kConnecting);

  // The connection is destroyed and the agent closed while the io thread still runs. Only then is
  // the work guard released, so run() returns and the thread can be joined.
  pc.reset();
  (*agent)->close();
  work.reset();
  net.join();
}

}  // namespace
}  // namespace rtc

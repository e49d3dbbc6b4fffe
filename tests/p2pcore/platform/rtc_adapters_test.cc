/*
 * Checks the adapters between session code and the WebRTC stack. stackPair maps the stack's
 * candidate types and transports into a StackPair. The stack's candidate-line and SDP attribute
 * parsers are pinned to fixed results. A full run then drives a connection from newPeerConnection
 * through RtcPeerAdapter and RtcDataChannelAdapter against a plain loopback peer, trading
 * candidates by hand once gathering ends.
 */
#include <gtest/gtest.h>

#include <mutex>
#include <optional>

#include "p2pcore/platform/restricted_ice_net.h"
#include "p2pcore/platform/rtc_data_channel.h"
#include "p2pcore/platform/rtc_peer.h"
#include "p2pcore/session/path.h"
#include "tests/rtc_stack/pc_harness.h"

namespace p2pcore {
namespace {

using rtc::testing::waitUntil;

TEST(StackMapping, CandidateTypesAndProtocols) {
  using RT = rtc::CandidateType;
  using RP = rtc::CandidateProtocol;
  const struct {
    RT type;
    RP protocol;
    CandidateType wantType;
    CandidateProtocol wantProtocol;
  } cases[] = {
      {RT::kHost, RP::kUdp, CandidateType::kHost, CandidateProtocol::kUdp},
      {RT::kServerReflexive, RP::kTcp, CandidateType::kSrflx, CandidateProtocol::kTcp},
      {RT::kPeerReflexive, RP::kUdp, CandidateType::kPrflx, CandidateProtocol::kUdp},
      {RT::kRelay, RP::kOther, CandidateType::kRelay, CandidateProtocol::kUnknown},
  };
  // Only the local end varies while the remote stays host over udp, so each row checks one
  // mapping. The stack's kOther transport becomes kUnknown.
  for (const auto& c : cases) {
    rtc::CandidatePair pair;
    pair.local.candidateType = c.type;
    pair.local.transport = c.protocol;
    pair.remote.candidateType = RT::kHost;
    pair.remote.transport = RP::kUdp;
    StackPair got = stackPair(pair);
    ASSERT_TRUE(got.local && got.remote);
    EXPECT_EQ(got.local->type, c.wantType) << toString(c.wantType);
    EXPECT_EQ(got.local->protocol, c.wantProtocol) << toString(c.wantProtocol);
    EXPECT_EQ(got.remote->type, CandidateType::kHost);
    EXPECT_EQ(got.remote->protocol, CandidateProtocol::kUdp);
  }
}

// The stack's parsers, as the candidate policy reads remote candidates and answers with them.
TEST(RtcParsers, CandidateTypesAndSdpAttributes) {
  const struct {
    const char* line;
    std::optional<rtc::CandidateType> type;  // none: refused
  } lines[] = {
      {"candidate:1 1 udp 2130706431 192.0.2.1 5000 typ host", rtc::CandidateType::kHost},
      {"1 1 UDP 1694498815 198.51.100.2 6000 typ srflx raddr 10.0.0.2 rport 6000",
       rtc::CandidateType::kServerReflexive},
      {"candidate:3 1 tcp 1 203.0.113.3 9 typ prflx tcptype active",
       rtc::CandidateType::kPeerReflexive},
      {"candidate:4 1 udp 16777215 203.0.113.4 3478 typ relay raddr 0.0.0.0 rport 0",
       rtc::CandidateType::kRelay},
      {"candidate:5 1 udp 1 192.0.2.1 5000", std::nullopt},
      {"", std::nullopt},
  };
  // A line parses with or without the "candidate:" prefix and with upper-case transport. A line
  // lacking "typ", or an empty line, is an error.
  for (const auto& c : lines) {
    auto type = rtc::parseCandidateType(c.line);
    if (!c.type) {
      EXPECT_FALSE(type.ok()) << c.line;
    } else {
      ASSERT_TRUE(type.ok()) << c.line << ": " << type.error().text();
      EXPECT_EQ(*type, *c.type) << c.line;
    }
  }

  const std::string sdp =
      "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:0\r\n"
      "a=candidate:4 1 udp 16777215 203.0.113.4 3478 typ relay\r\na=sendrecv\r\n"
      "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\nc=IN IP4 0.0.0.0\r\na=mid:1\r\n";
  // Attributes come back in document order across all media sections, split at the first colon
  // into name and value. A flag such as sendrecv gets an empty value, and a repeated name like mid
  // stays as separate entries.
  auto attrs = rtc::parseSdpAttributes(sdp);
  ASSERT_TRUE(attrs.ok()) << attrs.error().text();
  std::vector<std::pair<std::string, std::string>> got;
  for (const auto& a : *attrs) got.emplace_back(a.name, a.value);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"group", "BUNDLE 0"},
                     {"mid", "0"},
                     {"candidate", "4 1 udp 16777215 203.0.113.4 3478 typ relay"},
                     {"sendrecv", ""},
                     {"mid", "1"}}));
  EXPECT_FALSE(rtc::parseSdpAttributes("not a description").ok());
}

// On failure it records a test failure and returns null, so callers must check the pointer.
std::shared_ptr<rtc::PeerConnection> loopbackPeer() {
  auto pc = rtc::PeerConnection::create(rtc::testing::loopbackConfig());
  EXPECT_TRUE(pc.ok()) << pc.error().text();
  return pc.ok() ? std::shared_ptr<rtc::PeerConnection>(std::move(*pc)) : nullptr;
}

// Local candidates as they are gathered, and the end of gathering.
struct Gathered {
  std::mutex mu;
  std::vector<rtc::IceCandidateInit> candidates;
  bool done = false;

  void watch(rtc::PeerConnection& pc) {
    // The stack reports each candidate, then an empty optional when gathering ends. mu guards both
    // fields between this callback and complete().
    pc.onLocalCandidate([this](std::optional<rtc::IceCandidateInit> c) {
      std::lock_guard lock(mu);
      if (c) {
        candidates.push_back(*c);
      } else {
        done = true;
      }
    });
  }
  bool complete() {
    std::lock_guard lock(mu);
    return done;
  }
};

// A connection from newPeerConnection, driven only through the adapters, reaches a plain
// stack connection over loopback and carries a binary message.
TEST(RTCAdapters, DriveARealConnection) {
  // Declared first: the connections' events refer to them.
  Gathered localCandidates, remoteCandidates;
  rtc::testing::PeerLog remoteLog;
  RtcConfiguration config;  // no servers: host candidates only
  // Only the loopback interface is offered and no servers are set, so every candidate is a host
  // one on 127.0.0.1.
  IcePlatform platform{nullptr, std::make_shared<rtc::testing::FixedInterfaces>(
                                    std::vector<std::string>{"127.0.0.1"})};
  auto built = newPeerConnection({}, config, platform);
  ASSERT_TRUE(built.ok()) << built.error().text();
  std::shared_ptr<rtc::PeerConnection> local(std::move(*built));
  auto remote = loopbackPeer();
  ASSERT_TRUE(remote);
  RtcPeerAdapter peer(local);

  localCandidates.watch(*local);
  remoteCandidates.watch(*remote);
  remote->onDataChannel([&remoteLog](std::shared_ptr<rtc::DataChannel> ch) {
    rtc::testing::watchChannel(ch, remoteLog);
    remoteLog.with([&] { remoteLog.remoteChannels.push_back(ch); });
  });

  auto ch = local->createDataChannel("quillop.p2p-http.v1");
  ASSERT_TRUE(ch.ok()) << ch.error().text();
  RtcDataChannelAdapter channel(*ch);
  EXPECT_FALSE(channel.isOpen());
  // The send before open returns true, and the remote later receives only the one message sent
  // after open, so this early one is not delivered.
  EXPECT_TRUE(channel.sendBinary("early"));

  // Before an offer there are no transports, so the query is an error rather than an empty pair.
  EXPECT_FALSE(peer.selectedCandidatePair().ok());  // no transports before the offer

  auto offer = local->createOffer();
  ASSERT_TRUE(offer.ok());
  ASSERT_FALSE(local->setLocalDescription(*offer));
  ASSERT_FALSE(remote->setRemoteDescription(*offer));
  auto answer = remote->createAnswer();
  ASSERT_TRUE(answer.ok());
  ASSERT_FALSE(remote->setLocalDescription(*answer));
  // These calls report failure as true. The bare "v=0" answer is refused, and the real answer is
  // then accepted.
  EXPECT_TRUE(peer.setRemoteAnswer("v=0\r\n"));
  ASSERT_FALSE(peer.setRemoteAnswer(answer->sdp));

  // After the answer the query succeeds but may hold no pair yet, so the loop further down waits
  // until one appears.
  auto pending = peer.selectedCandidatePair();
  ASSERT_TRUE(pending.ok()) << pending.error().text();

  // Candidates are traded only after both sides finish gathering. Local ones go straight to the
  // remote stack, and remote ones go through the adapter.
  ASSERT_TRUE(waitUntil([&] { return localCandidates.complete() && remoteCandidates.complete(); }));
  for (const auto& c : localCandidates.candidates) ASSERT_FALSE(remote->addIceCandidate(c));
  ASSERT_FALSE(remoteCandidates.candidates.empty());
  bool bare = false;
  for (const auto& c : remoteCandidates.candidates) {
    // Both forms of the line reach the stack.
    std::string line = bare ? c.candidate.substr(std::string("candidate:").size()) : c.candidate;
    bare = !bare;
    ASSERT_FALSE(peer.addRemoteCandidate(line, c.sdpMid, c.sdpMLineIndex)) << line;
  }
  // A candidate naming an unknown mid is refused with a true result.
  EXPECT_TRUE(peer.addRemoteCandidate("candidate:1 1 udp 1 192.0.2.1 5000 typ host",
                                      std::string("no-such-mid"), std::nullopt));

  ASSERT_TRUE(waitUntil([&] { return channel.isOpen(); }));
  // The explicit length of 6 keeps the leading zero byte, and the remote must receive all six
  // bytes.
  ASSERT_FALSE(channel.sendBinary(std::string("\0hello", 6)));
  ASSERT_TRUE(waitUntil([&] { return remoteLog.messageCount() == 1; }));
  remoteLog.with([&] {
    EXPECT_EQ(remoteLog.messages[0].first, (std::vector<uint8_t>{0, 'h', 'e', 'l', 'l', 'o'}));
    EXPECT_FALSE(remoteLog.messages[0].second);  // binary
  });
  ASSERT_TRUE(waitUntil([&] { return channel.bufferedAmount() == 0; }));

  std::optional<StackPair> selected;
  ASSERT_TRUE(waitUntil([&] {
    auto p = peer.selectedCandidatePair();
    if (p.ok() && *p) selected = *p;
    return selected.has_value();
  }));
  // With only loopback host candidates, both ends of the selected pair are host over udp.
  ASSERT_TRUE(selected->local && selected->remote);
  EXPECT_EQ(selected->local->type, CandidateType::kHost);
  EXPECT_EQ(selected->local->protocol, CandidateProtocol::kUdp);
  EXPECT_EQ(selected->remote->type, CandidateType::kHost);
  EXPECT_EQ(selected->remote->protocol, CandidateProtocol::kUdp);

  // Both closes report no error. After the first, the pair query fails again and the channel reads
  // as closed.
  EXPECT_FALSE(peer.close());
  EXPECT_FALSE(peer.selectedCandidatePair().ok());  // transports gone
  EXPECT_FALSE(peer.close());
  EXPECT_FALSE(channel.isOpen());
  remote->close();
}

}  // namespace
}  // namespace p2pcore

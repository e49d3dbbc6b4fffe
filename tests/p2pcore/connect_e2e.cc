// connectTicket over real components inside the test network: the signaling client against a
// TLS WebSocket gateway, and the rtc stack on both ends, the device answering from the gateway's
// script. Run through scripts/netns/run.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "p2pcore/client.h"
#include "p2pcore/errors.h"
#include "p2pcore/session/session.h"
#include "p2pcore/signaling/frames.h"
#include "rtc/peer_connection/peer_connection.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/signaling/wss_server.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using signaling::testing::ServerOptions;
using signaling::testing::ServerSocket;
using signaling::testing::WssServer;
using testing::CodeCause;

// Used as the only trusted gateway host and as the host of the ticket's signaling URL, so a
// connect to the local server passes the allowlist.
const std::string kGatewayHost = "gateway.quillop.test";

// Polls done every 5ms for at most 10s of steady time. Returns false on timeout, so a script can
// stop instead of blocking forever.
bool waitUntil(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + 10s;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// The device behind the gateway: answers the offer with its gathered candidates, reports the
// pair it selected, and records the frame types the client sent.
class Device {
 public:
  // Runs as the gateway's script for one socket. It reads one offer, builds a peer, and waits for
  // gathering to finish so the answer SDP carries every local candidate. It sends the answer,
  // reports the selected pair as a path frame, then records frame types until the socket ends. Any
  // failed step returns early, which ends the script without an answer.
  void serve(ServerSocket& socket) {
    auto offer = socket.read();
    if (!offer) return;
    auto frame = decodeSignalFrame(offer->bytes);
    if (!frame.ok() || frame->type != "offer") return;
    record(frame->type);

    auto made = rtc::PeerConnection::create({});
    if (!made.ok()) return;
    peer_ = std::move(*made);
    // Notified only by the end-of-candidates callback, which passes nullopt, not by each
    // candidate.
    auto gathered = std::make_shared<base::Notification>();
    peer_->onLocalCandidate([gathered](std::optional<rtc::IceCandidateInit> c) {
      if (!c) gathered->notify();
    });
    // Channels opened by the client are held for the device's lifetime under the same lock as
    // frames_.
    peer_->onDataChannel([this](std::shared_ptr<rtc::DataChannel> ch) {
      std::lock_guard lock(mu_);
      channels_.push_back(std::move(ch));
    });
    // A truthy result from setRemoteDescription or setLocalDescription is treated as failure and
    // ends the script.
    if (peer_->setRemoteDescription({rtc::SdpType::kOffer, frame->sdp})) return;
    auto answer = peer_->createAnswer();
    if (!answer.ok() || peer_->setLocalDescription(*answer)) return;
    if (!gathered->waitFor(10s)) return;
    // The client's candidates are not needed: its checks teach the device its address.
    SignalFrame reply;
    reply.type = "answer";
    reply.sdp = peer_->localDescription()->sdp;
    socket.write(encodeSignalFrame(reply), true);

    // Polls until the stack has chosen a pair. The assignment inside the lambda keeps the found
    // pair for the path frame.
    std::optional<rtc::CandidatePair> pair;
    if (!waitUntil([&] { return (pair = peer_->selectedCandidatePair()).has_value(); })) return;
    SignalFrame path;
    path.type = "path";
    // The path is "relay" when either end of the pair is a relay candidate, otherwise "direct".
    const bool relayed = pair->local.type == "relay" || pair->remote.type == "relay";
    path.path = relayed ? "relay" : "direct";
    path.localCandidateType = pair->local.type;
    path.remoteCandidateType = pair->remote.type;
    path.protocol = pair->local.protocol;
    socket.write(encodeSignalFrame(path), true);

    // Undecodable messages are recorded as "invalid". The test then expects "close" as the last
    // recorded type, sent by the client's session close.
    while (auto message = socket.read()) {
      auto f = decodeSignalFrame(message->bytes);
      record(f.ok() ? f->type : "invalid");
    }
  }
  std::vector<std::string> frames() {
    std::lock_guard lock(mu_);
    return frames_;
  }
  // Closes the peer only if serve got far enough to create one.
  ~Device() {
    if (peer_) peer_->close();
  }

 private:
  void record(std::string type) {
    std::lock_guard lock(mu_);
    frames_.push_back(std::move(type));
  }
  // Guards frames_ and channels_, which the peer's callbacks and the test thread both touch.
  std::mutex mu_;
  std::vector<std::string> frames_;
  std::vector<std::shared_ptr<rtc::DataChannel>> channels_;
  std::unique_ptr<rtc::PeerConnection> peer_;
};

// Sovereign direct-only client whose only trusted gateway host is the local server's. Its clock is
// left at the default, unlike the unit tests.
std::shared_ptr<Client> makeClient() {
  Config config = testing::baseConfig(ConnectionProfile::kSovereignDirectOnly);
  config.trustedGatewayHosts = {kGatewayHost};
  auto client = newClient(config);
  EXPECT_TRUE(client.ok()) << client.error().text();
  return *client;
}

// Stamped at systemNow() rather than the fixed test time, because this client reads its default
// clock. The signaling URL points at the local gateway.
SessionTicket gatewayTicket() {
  SessionTicket t = testing::directTicket(systemNow());
  t.signalingUrl = "wss://" + kGatewayHost + "/v1/operator/p2p/stream-1";
  return t;
}

// The token travels as a second subprotocol value, not as an Authorization header. Closing the
// session ends the socket with 1000, and the device saw the offer first and the close frame last.
TEST(ConnectE2E, DirectSessionThroughARealGatewayAndDevice) {
  Device device;
  ServerOptions options = ServerOptions::selecting("quillop.p2p.v1");
  options.script = [&device](ServerSocket& s) { device.serve(s); };
  WssServer gateway(options);

  auto client = makeClient();
  SessionTicket ticket = gatewayTicket();
  auto result =
      client->connectTicket(base::Context::background(), testing::directRequest(), ticket);
  ASSERT_TRUE(result.ok()) << result.error().text();
  SessionPtr session = *result;
  Snapshot snap = session->snapshot();
  EXPECT_EQ(snap.state, ConnectionState::kConnected);
  EXPECT_EQ(snap.path, PathState::kDirect);
  ASSERT_TRUE(snap.localPair && snap.agentPair);
  EXPECT_EQ(snap.localPair->path, PairPath::kDirect);

  // Index 0 is the first and only handshake the server received.
  auto seen = gateway.waitRequest(0);
  EXPECT_EQ(seen.header("Sec-WebSocket-Protocol"),
            "quillop.p2p.v1,quillop.jwt." + ticket.connectToken);
  EXPECT_FALSE(seen.header("Authorization").has_value());

  (void)session->close();
  auto ended = gateway.waitEnded(0);
  EXPECT_EQ(ended.closeCode, 1000);
  EXPECT_EQ(ended.closeReason, "P2P session closed");
  auto frames = device.frames();
  ASSERT_FALSE(frames.empty());
  EXPECT_EQ(frames.front(), "offer");
  EXPECT_EQ(frames.back(), "close");
}

// A server that selects no subprotocol. The client refuses it as a protocol violation and closes
// the socket with 1008 before any signaling.
TEST(ConnectE2E, GatewayWithoutTheSignalingSubprotocolIsRefusedWith1008) {
  WssServer gateway(ServerOptions::selecting(std::nullopt));
  auto result = makeClient()->connectTicket(base::Context::background(), testing::directRequest(),
                                            gatewayTicket());
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(
      testing::codeCause(result.error()),
      (CodeCause{"SDK_PROTOCOL_VIOLATION", "Gateway selected an invalid signaling subprotocol"}));
  auto ended = gateway.waitEnded(0);
  EXPECT_EQ(ended.closeCode, 1008);
  EXPECT_EQ(ended.closeReason, "signaling protocol not selected");
}

// The socket establishment makes, limited as establishment limits it: a message of 65536 bytes
// is read, one byte more ends the socket with 1009.
TEST(ConnectE2E, SignalingSocketRefusesAMessageAboveTheReadLimit) {
  ServerOptions options = ServerOptions::selecting("quillop.p2p.v1");
  options.script = [](ServerSocket& s) {
    // One message exactly at the limit, then one a byte over it.
    s.write(std::string(65536, 'a'), true);
    s.write(std::string(65537, 'b'), true);
    // Drains until the client ends the socket, so the server records the client's close code.
    while (s.read()) {
    }
  };
  WssServer gateway(options);
  auto socket = stackDialPlatform().openSignaling(base::Context::background(),
                                                  gatewayTicket().signalingUrl, {"quillop.p2p.v1"});
  ASSERT_TRUE(socket.ok()) << socket.error().text();
  (*socket)->setReadLimit(kMaxSignalMessage);
  auto first = (*socket)->read(base::Context::background());
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first->size(), 65536u);
  // The oversized message fails the read, and the server sees the socket end with 1009.
  EXPECT_FALSE((*socket)->read(base::Context::background()).ok());
  EXPECT_EQ(gateway.waitEnded(0).closeCode, 1009);
}

}  // namespace
}  // namespace p2pcore

// End to end inside the test network: our peer connection against aiortc (an independent
// implementation) in both roles, directly and relayed through coturn, and rtc-probe runs
// between real processes: against itself, aiortc and pion.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <span>

#include <unistd.h>

#include "base/json.h"
#include "rtc/peer_connection/peer_connection.h"
#include "tests/rtc_stack/pc_harness.h"
#include "tests/support/line_process.h"
#include "tools/rtc-probe/frames.h"

namespace rtc {
namespace {

using namespace std::chrono_literals;
using ChildProcess = testing_support::LineProcess;
using testing::PeerLog;
using testing::waitUntil;
using testing::watchChannel;

// Every script and helper path below is built from this build-time source directory.
const std::string kSource = QC_SOURCE_DIR;
const std::string kPython = "/usr/bin/python3";
const std::string kAiortcPeer = kSource + "/tools/rtc-probe/aiortc_peer.py";
const std::string kPair = kSource + "/tools/rtc-probe/pair.py";
// The three TURN URLs reach the server over UDP, over TCP, and over TLS on its own port, so the
// relay cases can check each transport in the report's relay_protocol.
const std::string kTurnUdp = "turn:turn.quillop.test:3478";
const std::string kTurnTcp = "turn:turn.quillop.test:3478?transport=tcp";
const std::string kTurnTls = "turns:turn.quillop.test:5349?transport=tcp";
// These credentials go both into our Configuration and, as --username and --credential, to the
// child peers.
const char* kTurnUser = "quillop";
const char* kTurnPassword = "quillop-turn-test";

class Interop : public ::testing::Test {
 protected:
  // coturn starts only inside the test network. Outside it, coturnUp stays false and SetUp skips
  // every test before it checks the flag.
  static void SetUpTestSuite() {
    if (std::getenv("QC_NETNS_DIR") == nullptr) return;
    coturnUp = std::system((kSource + "/scripts/netns/coturn start").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    // coturn is stopped only when this suite started it.
    if (coturnUp) (void)std::system((kSource + "/scripts/netns/coturn stop").c_str());
  }
  void SetUp() override {
    // The skip comes before the assert, so running outside the namespace counts as skipped, not as
    // a failed coturn start.
    if (std::getenv("QC_NETNS_DIR") == nullptr) GTEST_SKIP() << "run under scripts/netns/run";
    ASSERT_TRUE(coturnUp) << "coturn did not start";
  }
  // This flag is static and shared by every test of the suite; it is set once in SetUpTestSuite.
  static bool coturnUp;
};
bool Interop::coturnUp = false;

// Relay mode allows only relay candidates through the UDP TURN URL, so the selected pair must be
// relay on both ends. Direct mode keeps the default configuration.
Configuration configFor(bool relay) {
  Configuration c;
  if (relay) {
    c.iceServers = {{{kTurnUdp}, kTurnUser, kTurnPassword}};
    c.iceTransportPolicy = ice::TransportPolicy::kRelay;
  }
  return c;
}

// These are the child-side counterparts of configFor, so both ends of a relay case are relay-only.
std::vector<std::string> relayArgs(bool relay) {
  if (!relay) return {};
  return {"--relay-only", "--ice-server", kTurnUdp,     "--username",
          kTurnUser,      "--credential", kTurnPassword};
}

// Our peer connection on one end of a child's stdin/stdout signaling.
class SignaledPeer {
 public:
  // Locally gathered candidates may appear before the description is written. mu_ makes sure no
  // candidate line reaches the child's stdin ahead of the description line.
  SignaledPeer(ChildProcess& child, Configuration config) : child_(child) {
    auto pc = PeerConnection::create(std::move(config));
    EXPECT_TRUE(pc.ok());
    pc_ = std::move(*pc);
    pc_->onLocalCandidate([this](std::optional<IceCandidateInit> c) {
      // The null candidate that ends gathering is not forwarded.
      if (!c) return;
      std::lock_guard l(mu_);
      if (described_) {
        child_.writeLine(probe::encodeCandidate(*c));
      } else {
        early_.push_back(*c);
      }
    });
    pc_->onDataChannel([this](std::shared_ptr<DataChannel> ch) {
      watchChannel(ch, log);
      // Echo, as rtc-probe's answerer does, in pieces the remote accepts: aiortc takes at
      // most 64 KiB but may send more. The sender checks the echoed bytes, not boundaries.
      ch->onMessage([this, raw = ch.get()](std::vector<uint8_t>&& d, bool text) {
        // Records the largest message seen in one piece, before any splitting, under the log's
        // lock.
        log.with([&] { largestReceived = std::max(largestReceived, d.size()); });
        // The limit is at least 1 so the loop below always advances. Example: with a limit of
        // 65536, a 262144-byte message goes back as four sends at offsets 0, 65536, 131072 and
        // 196608.
        const size_t limit = std::max<size_t>(1, raw->maxMessageSize());
        if (d.size() <= limit) {
          (void)raw->send(d, !text);
          return;
        }
        // The last piece is cut to what remains, so the pieces add up to exactly the received
        // bytes.
        for (size_t at = 0; at < d.size(); at += limit) {
          (void)raw->send(std::span(d).subspan(at, std::min(limit, d.size() - at)), !text);
        }
      });
      // Keeping the channel in the log holds it alive and lets the test see it.
      log.with([&] { log.remoteChannels.push_back(ch); });
    });
  }

  PeerConnection& pc() { return *pc_; }

  // The description, the flushed early candidates and the described_ flag all change under one
  // lock. Any candidate gathered after this call is written straight through.
  void sendDescription(const SessionDescription& d) {
    std::lock_guard l(mu_);
    child_.writeLine(probe::encodeDescription(d));
    described_ = true;
    for (const auto& c : early_) child_.writeLine(probe::encodeCandidate(c));
    early_.clear();
  }

  // Handles the child's frames until `done` holds or `limit` passes.
  bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 20s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
      if (std::chrono::steady_clock::now() > end) return false;
      auto line = child_.readLine(20ms);
      if (!line) continue;
      auto f = probe::decodeFrame(*line);
      if (!f.ok()) continue;
      // As answerer, we apply the offer, then the candidates that arrived before it, and only then
      // create, set and send the answer. The setters return an error that is empty on success,
      // hence EXPECT_FALSE.
      if (f->type == "offer") {
        EXPECT_FALSE(pc_->setRemoteDescription({SdpType::kOffer, f->sdp}));
        applyQueued();
        auto answer = pc_->createAnswer();
        EXPECT_TRUE(answer.ok());
        EXPECT_FALSE(pc_->setLocalDescription(*answer));
        sendDescription(*answer);
      } else if (f->type == "answer") {
        EXPECT_FALSE(pc_->setRemoteDescription({SdpType::kAnswer, f->sdp}));
        applyQueued();
      } else if (f->type == "candidate" && f->candidate) {
        if (remoteSet_) {
          EXPECT_FALSE(pc_->addIceCandidate(*f->candidate)) << f->candidate->candidate;
        } else {
          queued_.push_back(*f->candidate);
        }
      }
    }
    return true;
  }

  PeerLog log;
  size_t largestReceived = 0;  // under log's lock

 private:
  // Called right after each setRemoteDescription. From then on, pumpUntil adds candidates
  // directly.
  void applyQueued() {
    remoteSet_ = true;
    for (const auto& c : queued_) EXPECT_FALSE(pc_->addIceCandidate(c)) << c.candidate;
    queued_.clear();
  }

  ChildProcess& child_;
  std::unique_ptr<PeerConnection> pc_;
  std::mutex mu_;
  // described_ and early_ are shared with the candidate callback and guarded by mu_.
  bool described_ = false;
  std::vector<IceCandidateInit> early_;
  // remoteSet_ and queued_ are touched only from pumpUntil and applyQueued, so they take no lock.
  bool remoteSet_ = false;
  std::vector<IceCandidateInit> queued_;
};

// The child prints its summary as a JSON line on stderr. The result is empty if the line is not
// JSON or has no "report" member.
std::optional<base::json::Value> reportOf(const std::string& line) {
  auto v = base::json::parse(line);
  if (!v.ok() || v->find("report") == nullptr) return std::nullopt;
  return *v->find("report");
}

// Byte i is seed*7+i truncated to 8 bits; for example, seed 2 gives 14, 15, 16 and so on. Each
// message gets its own seed, so an echo of the wrong message fails the comparison.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed * 7 + i);
  return v;
}

struct InteropCase {
  const char* name;
  bool weOffer;
  bool relay;
  // Only the 256k case overrides this size.
  uint64_t aiortcMessageSize = 65536;  // when aiortc offers and sends
};

class AgainstAiortc : public Interop, public ::testing::WithParamInterface<InteropCase> {};

TEST_P(AgainstAiortc, ConnectsExchangesAndCloses) {
  const auto& c = GetParam();
  // aiortc always takes the role opposite ours.
  std::vector<std::string> argv = {
      kPython, kAiortcPeer, "--role", c.weOffer ? "answer" : "offer", "--timeout-ms", "20000"};
  constexpr uint64_t kAiortcBytes = 600000;
  // aiortc sends data only when it offers; as answerer, it just echoes what we send.
  if (!c.weOffer) {
    for (std::string a : {std::string("--bytes"), std::to_string(kAiortcBytes),
                          std::string("--message-size"), std::to_string(c.aiortcMessageSize)}) {
      argv.push_back(a);
    }
  }
  for (const auto& a : relayArgs(c.relay)) argv.push_back(a);
  ChildProcess child(argv);
  // Offering, we use only the channel we open, as the sidecar does: aiortc must get by with
  // the streams that one channel needs.
  Configuration config = configFor(c.relay);
  config.acceptRemoteChannels = !c.weOffer;
  SignaledPeer peer(child, std::move(config));

  if (c.weOffer) {
    // The open and close events in the log carry this label, which is what pumpUntil waits for.
    auto ch = peer.pc().createDataChannel("quillop.p2p-http.v1");
    ASSERT_TRUE(ch.ok());
    watchChannel(*ch, peer.log);
    auto offer = peer.pc().createOffer();
    ASSERT_TRUE(offer.ok());
    ASSERT_FALSE(peer.pc().setLocalDescription(*offer));
    peer.sendDescription(*offer);
    ASSERT_TRUE(peer.pumpUntil([&] { return peer.log.sawEvent("open quillop.p2p-http.v1"); }))
        << child.errorText();
    EXPECT_EQ((*ch)->maxMessageSize(), 65536u) << "aiortc's announced limit";
    // Empty text and binary messages up to the largest aiortc takes, echoed back.
    struct Msg {
      size_t size;
      bool binary;
    } const msgs[] = {{0, true},     {0, false},    {1, true},
                      {1000, false}, {16384, true}, {65536, true}};
    // total comes to 0+0+1+1000+16384+65536 = 82921, the byte count aiortc must report. The two
    // empty messages add nothing to it.
    uint64_t total = 0;
    for (size_t i = 0; i < std::size(msgs); ++i) {
      if (msgs[i].binary) {
        // The seed is the message index, so message 2 is pattern(1, 2) = {14}.
        ASSERT_FALSE((*ch)->send(pattern(msgs[i].size, uint8_t(i)), true));
      } else {
        // Text messages repeat 'a'+i; for example, message 3 is 1000 'd' bytes.
        std::vector<uint8_t> text(msgs[i].size, 'a' + i);
        ASSERT_FALSE((*ch)->send(text, false));
      }
      total += msgs[i].size;
    }
    // All six echoes are logged in arrival order. The check below compares them by index, so it
    // expects them back in the order sent.
    ASSERT_TRUE(peer.pumpUntil([&] { return peer.log.messageCount() == std::size(msgs); }));
    peer.log.with([&] {
      for (size_t i = 0; i < std::size(msgs); ++i) {
        auto want = msgs[i].binary ? pattern(msgs[i].size, uint8_t(i))
                                   : std::vector<uint8_t>(msgs[i].size, 'a' + i);
        EXPECT_EQ(peer.log.messages[i].first, want) << i;
        EXPECT_EQ(peer.log.messages[i].second, !msgs[i].binary) << i;
      }
      return 0;
    });
    // Closing our end lets aiortc finish, exit and print its report as its last stderr line.
    peer.pc().close();
    EXPECT_EQ(child.wait(), 0) << child.errorText();
    auto report = reportOf(child.lastErrorLine());
    ASSERT_TRUE(report) << child.errorText();
    EXPECT_EQ(report->find("bytes")->asInt64(), static_cast<int64_t>(total));
  } else {
    // As offerer, aiortc sends kAiortcBytes and then closes the channel. Our side only echoes
    // until the close event.
    ASSERT_TRUE(peer.pumpUntil([&] { return peer.log.sawEvent("close quillop.p2p-http.v1"); }))
        << child.errorText();
    EXPECT_EQ(child.wait(), 0) << child.errorText();
    auto report = reportOf(child.lastErrorLine());
    ASSERT_TRUE(report) << child.errorText();
    EXPECT_EQ(report->find("bytes")->asInt64(), static_cast<int64_t>(kAiortcBytes));
    peer.log.with([&] {
      // Example: by default this is min(600000, 65536) = 65536. In the 256k case it is 262144, so
      // each aiortc message must arrive whole, not split.
      EXPECT_EQ(peer.largestReceived, std::min(kAiortcBytes, c.aiortcMessageSize));
      return 0;
    });
  }
  // In both roles, the selected pair must be relay on both ends in relay cases and relay on
  // neither end otherwise.
  auto pair = peer.pc().selectedCandidatePair();
  ASSERT_TRUE(pair.has_value());
  if (c.relay) {
    EXPECT_EQ(pair->local.type, "relay");
    EXPECT_EQ(pair->remote.type, "relay");
  } else {
    EXPECT_NE(pair->local.type, "relay");
    EXPECT_NE(pair->remote.type, "relay");
  }
}

// Each case's name becomes the test name suffix. Only the last case changes aiortc's message size.
INSTANTIATE_TEST_SUITE_P(Roles, AgainstAiortc,
                         ::testing::Values(InteropCase{"we_offer_direct", true, false},
                                           InteropCase{"we_answer_direct", false, false},
                                           InteropCase{"we_offer_relay", true, true},
                                           InteropCase{"we_answer_relay", false, true},
                                           InteropCase{"we_answer_256k_messages", false, false,
                                                       262144}),
                         [](const auto& info) { return std::string(info.param.name); });

// rtc-probe as documented, between two processes joined by a signaling relay, against
// itself, aiortc and pion (tests/rtc_stack/pion_peer, same options, frames and report).
enum class Peer { kOurs, kAiortc, kPion };

struct ProbeCase {
  const char* name;
  Peer offerer, answerer;
  std::vector<std::string> common;  // options for both ends
  // offerOnly holds the options passed to the offerer alone. Its --bytes value is also the count
  // both ends must report.
  std::vector<std::string> offerOnly;
  const char* type;      // expected candidate type at both ends
  const char* protocol;  // expected local transport
  // Expected relay_protocol, absent when empty (aiortc's report has none).
  const char* relayProtocol = "";
};

class ProbeRuns : public Interop, public ::testing::WithParamInterface<ProbeCase> {};

// "ip:port" with a port, or "[ipv6]:port".
bool isEndpoint(const std::string& s) {
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos || colon == 0 || colon + 1 == s.size()) return false;
  const std::string host = s.substr(0, colon);
  const bool v6 = host.front() == '[' && host.back() == ']';
  if (!v6 && host.find(':') != std::string::npos) return false;
  const std::string port = s.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string::npos) return false;
  const unsigned long n = std::stoul(port);
  return n > 0 && n < 65536;
}

// Each argv travels as one JSON array, so arguments that contain spaces stay intact.
std::string jsonArgv(const std::vector<std::string>& argv) {
  base::json::Value v = base::json::Value::array();
  for (const auto& a : argv) v.push(a);
  return base::json::write(v);
}

// Wraps the text in single quotes and turns each ' into '\''. For example, it's becomes 'it'\''s'.
std::string shellQuote(const std::string& s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

// kOurs breaks out of the switch to the final return, which maps it to rtc-probe.
std::vector<std::string> peerArgv(Peer peer) {
  switch (peer) {
    case Peer::kAiortc:
      return {kPython, kAiortcPeer};
    case Peer::kPion:
      return {QC_PION_PEER};
    case Peer::kOurs:
      break;
  }
  return {QC_RTC_PROBE};
}

// Both ends under pair.py; its JSON line with both outcomes (`out` keeps the raw text).
base::Result<base::json::Value> runPair(const std::vector<std::string>& offer,
                                        const std::vector<std::string>& answer, std::string& out) {
  // pair.py gets a 40 s limit, longer than the 20000 ms each end is given.
  std::string cmd = kPython + " " + kPair + " --timeout 40 -- " + shellQuote(jsonArgv(offer)) +
                    " " + shellQuote(jsonArgv(answer));
  FILE* p = popen(cmd.c_str(), "r");
  if (p == nullptr) return base::Error::make("popen failed");
  char buf[4096];
  // Reads until EOF. The output must then parse as one JSON value, and the raw text is kept for
  // failure messages.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) out.append(buf, n);
  // The exit status from pclose is not checked; only the parsed output decides the result.
  pclose(p);
  return base::json::parse(out);
}

TEST_P(ProbeRuns, BothEndsReport) {
  const auto& c = GetParam();
  if (c.offerer == Peer::kPion || c.answerer == Peer::kPion) {
    ASSERT_EQ(access(QC_PION_PEER, X_OK), 0)
        << QC_PION_PEER << " is built by the rtc_stack_pion_peer test (pion_peer/build.sh)";
  }
  auto argvFor = [&](Peer peer, const char* role) {
    std::vector<std::string> argv = peerArgv(peer);
    // Each end gets its role and timeout, then the common options, and, for the offerer, the
    // offer-only ones.
    argv.insert(argv.end(), {"--role", role, "--timeout-ms", "20000"});
    argv.insert(argv.end(), c.common.begin(), c.common.end());
    if (std::string(role) == "offer")
      argv.insert(argv.end(), c.offerOnly.begin(), c.offerOnly.end());
    return argv;
  };
  std::string out;
  auto result = runPair(argvFor(c.offerer, "offer"), argvFor(c.answerer, "answer"), out);
  ASSERT_TRUE(result.ok()) << out.substr(0, 2000);
  uint64_t bytes = 0;
  // The last --bytes value in offerOnly counts, and it is 0 when there is none, as in
  // ours_nothing_to_send. Both ends must report the same number.
  for (size_t i = 0; i + 1 < c.offerOnly.size(); ++i) {
    if (c.offerOnly[i] == "--bytes") bytes = std::stoull(c.offerOnly[i + 1]);
  }
  std::map<std::string, std::pair<std::string, std::string>> addresses;  // local, remote
  for (const char* side : {"offer", "answer"}) {
    SCOPED_TRACE(side);
    const Peer peer = std::string(side) == "offer" ? c.offerer : c.answerer;
    const auto* r = result->find(side);
    ASSERT_NE(r, nullptr);
    const auto* outcome = r->find("outcome");
    ASSERT_NE(outcome, nullptr);
    EXPECT_EQ(r->find("status")->asInt64(), 0) << base::json::write(*outcome);
    const auto* report = outcome->find("report");
    ASSERT_NE(report, nullptr) << base::json::write(*outcome);
    EXPECT_EQ(report->find("bytes")->asInt64(), static_cast<int64_t>(bytes));
    EXPECT_EQ(report->find("local_candidate_type")->asString(), c.type);
    // The remote candidate must be relay exactly when relay is expected. Non-relay remote types
    // are not compared.
    EXPECT_EQ(report->find("remote_candidate_type")->asString() == "relay",
              std::string(c.type) == "relay");
    // This is the transport of the selected pair, which is udp even over a TCP or TLS relay. The
    // leg to the TURN server shows only in relay_protocol.
    EXPECT_EQ(report->find("protocol")->asString(), c.protocol);
    for (const char* key : {"local_address", "remote_address"}) {
      const auto* a = report->find(key);
      ASSERT_NE(a, nullptr) << key << " in " << base::json::write(*report);
      EXPECT_TRUE(isEndpoint(a->asString())) << key << " " << a->asString();
    }
    addresses[side] = {report->find("local_address")->asString(),
                       report->find("remote_address")->asString()};
    // aiortc's report has no relay_protocol, so that check is skipped for it.
    if (peer == Peer::kAiortc) continue;
    const auto* relayProtocol = report->find("relay_protocol");
    // An empty expectation means the key must be absent from the report.
    if (*c.relayProtocol == '\0') {
      EXPECT_EQ(relayProtocol, nullptr) << base::json::write(*report);
    } else {
      ASSERT_NE(relayProtocol, nullptr) << base::json::write(*report);
      EXPECT_EQ(relayProtocol->asString(), c.relayProtocol);
    }
  }
  // Both ends name the same pair, each from its own side.
  EXPECT_EQ(addresses["offer"].first, addresses["answer"].second);
  // Each end's remote address is the other end's local address.
  EXPECT_EQ(addresses["offer"].second, addresses["answer"].first);
}

// The result goes into `common`, so both ends relay through the same URL with the test
// credentials.
std::vector<std::string> relayVia(const std::string& url) {
  return {"--relay-only", "--ice-server", url,          "--username",
          kTurnUser,      "--credential", kTurnPassword};
}

// 256 KiB sent by the offerer.
const std::vector<std::string> k256k = {"--bytes", "262144"};

// For example, ours_direct_256k_messages sends 1048576 bytes as four 262144-byte messages.
INSTANTIATE_TEST_SUITE_P(
    Pairs, ProbeRuns,
    ::testing::Values(
        ProbeCase{"ours_direct_256k_messages",
                  Peer::kOurs,
                  Peer::kOurs,
                  {},
                  {"--bytes", "1048576", "--message-size", "262144"},
                  "host",
                  "udp"},
        ProbeCase{"ours_nothing_to_send", Peer::kOurs, Peer::kOurs, {}, {}, "host", "udp"},
        ProbeCase{"ours_relay_udp",
                  Peer::kOurs,
                  Peer::kOurs,
                  relayVia(kTurnUdp),
                  {"--bytes", "300000"},
                  "relay",
                  "udp",
                  "udp"},
        ProbeCase{"ours_relay_tcp",
                  Peer::kOurs,
                  Peer::kOurs,
                  relayVia(kTurnTcp),
                  {"--bytes", "300000"},
                  "relay",
                  "udp",
                  "tcp"},
        ProbeCase{"ours_relay_tls",
                  Peer::kOurs,
                  Peer::kOurs,
                  relayVia(kTurnTls),
                  {"--bytes", "300000"},
                  "relay",
                  "udp",
                  "tls"},
        ProbeCase{"ours_offer_aiortc_answer",
                  Peer::kOurs,
                  Peer::kAiortc,
                  {},
                  {"--bytes", "200000"},
                  "host",
                  "udp"},
        ProbeCase{"aiortc_offer_ours_answer_relay",
                  Peer::kAiortc,
                  Peer::kOurs,
                  relayVia(kTurnUdp),
                  {"--bytes", "200000"},
                  "relay",
                  "udp",
                  "udp"},
        // pion in both roles, directly and relay-only over each transport to the TURN server.
        ProbeCase{"ours_offer_pion_answer", Peer::kOurs, Peer::kPion, {}, k256k, "host", "udp"},
        ProbeCase{"pion_offer_ours_answer", Peer::kPion, Peer::kOurs, {}, k256k, "host", "udp"},
        // pion announces no limit, which means 64 KiB: messages of exactly that size both
        // ways, read whole by pion's detached reader.
        ProbeCase{"pion_offer_ours_answer_64k_messages",
                  Peer::kPion,
                  Peer::kOurs,
                  {},
                  {"--bytes", "655360", "--message-size", "65536"},
                  "host",
                  "udp"},
        ProbeCase{"ours_offer_pion_answer_64k_messages",
                  Peer::kOurs,
                  Peer::kPion,
                  {},
                  {"--bytes", "655360", "--message-size", "65536"},
                  "host",
                  "udp"},
        ProbeCase{"ours_offer_pion_answer_relay_udp", Peer::kOurs, Peer::kPion, relayVia(kTurnUdp),
                  k256k, "relay", "udp", "udp"},
        ProbeCase{"pion_offer_ours_answer_relay_udp", Peer::kPion, Peer::kOurs, relayVia(kTurnUdp),
                  k256k, "relay", "udp", "udp"},
        ProbeCase{"ours_offer_pion_answer_relay_tcp", Peer::kOurs, Peer::kPion, relayVia(kTurnTcp),
                  k256k, "relay", "udp", "tcp"},
        ProbeCase{"pion_offer_ours_answer_relay_tcp", Peer::kPion, Peer::kOurs, relayVia(kTurnTcp),
                  k256k, "relay", "udp", "tcp"},
        ProbeCase{"ours_offer_pion_answer_relay_tls", Peer::kOurs, Peer::kPion, relayVia(kTurnTls),
                  k256k, "relay", "udp", "tls"},
        ProbeCase{"pion_offer_ours_answer_relay_tls", Peer::kPion, Peer::kOurs, relayVia(kTurnTls),
                  k256k, "relay", "udp", "tls"}),
    [](const auto& info) { return std::string(info.param.name); });

// A message larger than the remote takes fails at once, with the reason, on our side:
// against pion, which announces no limit, 64 KiB is the most.
TEST_F(Interop, OversizedMessageFailsAtOnceAgainstPion) {
  // Skips nothing: a missing pion binary is a failure that points to its build test.
  ASSERT_EQ(access(QC_PION_PEER, X_OK), 0)
      << QC_PION_PEER << " is built by the rtc_stack_pion_peer test (pion_peer/build.sh)";
  std::string out;
  // 65537 is one byte above the 64 KiB that applies when pion announces no limit.
  auto result = runPair({QC_RTC_PROBE, "--role", "offer", "--timeout-ms", "20000", "--bytes",
                         "200000", "--message-size", "65537"},
                        {QC_PION_PEER, "--role", "answer", "--timeout-ms", "20000"}, out);
  ASSERT_TRUE(result.ok()) << out.substr(0, 2000);
  const auto* offer = result->find("offer");
  ASSERT_NE(offer, nullptr);
  // The offerer must exit with status 1 and report the reason below word for word.
  EXPECT_EQ(offer->find("status")->asInt64(), 1);
  const auto* error = offer->find("outcome")->find("error");
  ASSERT_NE(error, nullptr) << base::json::write(*offer->find("outcome"));
  EXPECT_EQ(error->asString(), "--message-size exceeds the remote's max-message-size of 65536");
}

}  // namespace
}  // namespace rtc

/*
 * Runs end-to-end tests against a device simulator process, only when QC_NETNS_DIR is set, with a
 * coturn relay started once per suite. Each test mints connect lines from the simulator, dials the
 * gateway over a TLS WebSocket, offers a session and sends HTTP requests over the resulting
 * DataChannel. The simulator's structured event log is then read to confirm what the gateway saw.
 * Tokens and ICE credentials gathered while minting are collected so teardown can assert that none
 * of them, nor the TURN secret, appear in the log.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.h"
#include "base/crypto.h"
#include "base/json.h"
#include "tests/device_sim/sim_client.h"
#include "tests/device_sim/sim_process.h"
#include "tests/support/child_process.h"
#include "tests/support/line_process.h"

namespace devsim::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace json = base::json;

// The test network is recognised only by QC_NETNS_DIR being set; its value is also used later as a
// scratch directory.
bool insideTestNetwork() {
  return std::getenv("QC_NETNS_DIR") != nullptr;
}

// The status a raw upgrade request with exactly these extra headers gets.
int rawUpgrade(const std::string& target,
               const std::vector<std::pair<std::string, std::string>>& headers) {
  // Builds the WebSocket upgrade by hand so the test controls exactly which headers are sent; any
  // resolve, connect, TLS, write or read failure yields -1 instead of a status.
  asio::io_context io;
  asio::ssl::context tls(asio::ssl::context::tls_client);
  tls.set_default_verify_paths();
  tls.set_verify_mode(asio::ssl::verify_peer);
  asio::ssl::stream<asio::ip::tcp::socket> stream(io, tls);
  // SNI is set before the handshake because it travels in the ClientHello.
  SSL_set_tlsext_host_name(stream.native_handle(), kGatewayHost);
  beast::error_code ec;
  asio::ip::tcp::resolver resolver(io);
  // Resolution and connection share ec, so a failed lookup skips the handshake and returns -1.
  asio::connect(stream.next_layer(), resolver.resolve(kGatewayHost, "443", ec), ec);
  if (!ec) stream.handshake(asio::ssl::stream_base::client, ec);
  if (ec) return -1;
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, kGatewayHost);
  req.set(http::field::upgrade, "websocket");
  req.set(http::field::connection, "Upgrade");
  // The key is fixed; only the response status is inspected, never Sec-WebSocket-Accept.
  req.set(http::field::sec_websocket_key, "dGhlIHNhbXBsZSBub25jZQ==");
  req.set(http::field::sec_websocket_version, "13");
  // insert rather than set, so extra headers are added without replacing the ones set above.
  for (const auto& [name, value] : headers) req.insert(name, value);
  http::write(stream, req, ec);
  beast::flat_buffer buffer;
  http::response<http::string_body> res;
  if (!ec) http::read(stream, buffer, res, ec);
  return ec ? -1 : static_cast<int>(res.result_int());
}

std::string hex(const base::crypto::Sha256Digest& d) {
  // Each byte becomes two lowercase hex digits, high nibble first, to compare with the digest text
  // the simulator returns.
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

class DeviceSim : public ::testing::Test {
 protected:
  // Runs once before all tests; outside the test network it does nothing and each test skips in
  // SetUp instead.
  static void SetUpTestSuite() {
    if (!insideTestNetwork()) return;
    // Exported with overwrite so the coturn start script's environment carries the same secret.
    setenv("QC_COTURN_AUTH_SECRET", kTurnSecret, 1);
    // A start failure is only recorded here; SetUp turns it into a failure of every test.
    coturnUp = std::system(QC_SOURCE_DIR "/scripts/netns/coturn start") == 0;
  }
  static void TearDownTestSuite() {
    if (insideTestNetwork()) (void)std::system(QC_SOURCE_DIR "/scripts/netns/coturn stop");
  }
  void SetUp() override {
    if (!insideTestNetwork()) GTEST_SKIP() << "run inside scripts/netns/run";
    ASSERT_TRUE(coturnUp) << "coturn did not start";
    // Each test gets its own simulator process, so its events and log cover that test alone.
    sim_ = std::make_unique<SimProcess>();
    ASSERT_TRUE(sim_->ready()) << "the simulator did not start";
  }
  void TearDown() override {
    if (!sim_) return;
    // Runs whenever sim_ was created, even if SetUp failed afterwards; the leak check looks for
    // each secret as a raw substring of the whole log.
    std::string log = sim_->logText();
    // Nothing secret ever reaches the log.
    for (const auto& secret : secrets_) {
      EXPECT_EQ(log.find(secret), std::string::npos) << "secret in the log";
    }
    EXPECT_EQ(log.find(kTurnSecret), std::string::npos);
  }

  // The order text holds extra JSON members without surrounding braces, as the callers pass them.
  // Secrets are recorded only when the minted line also parses as a ticket.
  MintedLine mint(const std::string& order = "") {
    auto m = sim_->mint(order);
    EXPECT_TRUE(m) << sim_->lastError();
    // An empty MintedLine is returned on failure so the test goes on to its own assertions.
    if (!m) return {};
    auto t = readConnectLine(m->connectLine);
    if (t.ok()) {
      secrets_.push_back(t->connectToken);
      for (const auto& s : t->iceServers) {
        // Empty credentials are skipped, since an empty string would match any log.
        if (!s.credential.empty()) secrets_.push_back(s.credential);
      }
    }
    return *m;
  }
  ClientTicket ticket(const MintedLine& m) {
    auto t = readConnectLine(m.connectLine);
    EXPECT_TRUE(t.ok());
    return t.ok() ? *t : ClientTicket{};
  }
  // Dials, offers and waits until the DataChannel is open with a path reported.
  std::unique_ptr<SimClient> connect(const MintedLine& m) {
    // Returns null if dialing fails; offer() returns an error value, so EXPECT_FALSE checks that
    // it succeeded.
    auto c = SimClient::dial(ticket(m));
    EXPECT_TRUE(c.ok()) << c.error().text();
    if (!c.ok()) return nullptr;
    EXPECT_FALSE((*c)->offer());
    EXPECT_TRUE((*c)->waitConnected());
    return std::move(*c);
  }

  // Static because SetUpTestSuite is, so every test of the suite sees the same start result.
  static inline bool coturnUp = false;
  std::unique_ptr<SimProcess> sim_;
  std::vector<std::string> secrets_;
};

TEST_F(DeviceSim, MintedConnectLinesPassTheTicketCheck) {
  MintedLine direct = mint();
  // The fallback line names the first session as its origin, so the direct line must be minted
  // first.
  MintedLine turn = mint(R"("policy":"TURN_ONLY","fallbackFromSessionId":")" + direct.sessionId +
                         R"(","fallbackReason":"ICE_FAILED")");
  for (const auto& m : {direct, turn}) {
    // Each connect line is fed on stdin to the separate ticket checker, which must exit 0 and
    // print exactly the valid verdict.
    auto r = testing_support::run(
        {QC_TICKET_CHECK_BINARY, "--gateway-host", kGatewayHost, "--ice-host", kIceHost},
        m.connectLine + "\n");
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(r.out, "{\"valid\":true}\n");
  }
}

TEST_F(DeviceSim, UpgradeChecksRefuseWhatIsNotExactlyTheTicket) {
  MintedLine used = mint();
  // Dialing with used's ticket consumes its token, so the later 'token reused' case can present it
  // again.
  auto first = SimClient::dial(ticket(used));
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ((*first)->selectedSubprotocol(), "quillop.p2p.v1");

  MintedLine m = mint();
  const std::string token = ticket(m).connectToken;
  const std::string path = "/v1/operator/p2p/" + m.streamId;
  // Both subprotocols are offered; a good dial selects the signaling one, as the first dial shows.
  const std::string both = "quillop.p2p.v1, quillop.jwt." + token;
  struct Case {
    const char* name;
    std::string target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string tokenVerdict;
  };
  // Refusals are matched to cases by index below, so each case must produce exactly one refusal
  // event, in this order; the 'extra header' case is refused with no token verdict.
  const Case cases[] = {
      {"stream not minted",
       "/v1/operator/p2p/st-unknown",
       {{"Sec-WebSocket-Protocol", both}},
       404,
       ""},
      {"another stream's path",
       "/v1/operator/p2p/" + used.streamId,
       {{"Sec-WebSocket-Protocol", both}},
       401,
       "mismatched"},
      {"wrong token",
       path,
       {{"Sec-WebSocket-Protocol", "quillop.p2p.v1, quillop.jwt.a.b.c"}},
       401,
       "mismatched"},
      {"token reused",
       "/v1/operator/p2p/" + used.streamId,
       {{"Sec-WebSocket-Protocol", "quillop.p2p.v1, quillop.jwt." + ticket(used).connectToken}},
       401,
       "reused"},
      {"no token subprotocol", path, {{"Sec-WebSocket-Protocol", "quillop.p2p.v1"}}, 400, "absent"},
      {"no subprotocols", path, {}, 400, "absent"},
      {"extra header",
       path,
       {{"Sec-WebSocket-Protocol", both}, {"Origin", "https://x.test"}},
       400,
       ""},
  };
  for (size_t i = 0; i < std::size(cases); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(rawUpgrade(c.target, c.headers), c.status);
  }
  // The log holds one refusal per case, with the token verdict and never the token.
  auto refusals = [&] {
    std::vector<json::Value> out;
    for (auto& e : sim_->events()) {
      // Only upgrade events with accepted false count, so the successful first dial is left out.
      if (text(e, "event") == "upgrade" && !e.find("accepted")->asBool()) out.push_back(e);
    }
    return out;
  }();
  ASSERT_EQ(refusals.size(), std::size(cases));
  for (size_t i = 0; i < std::size(cases); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(text(refusals[i], "token"), cases[i].tokenVerdict);
    EXPECT_EQ(refusals[i].find("status")->asInt64(), cases[i].status);
  }
  // The ticket itself still works once, after all those refusals.
  auto good = SimClient::dial(ticket(m));
  EXPECT_TRUE(good.ok());
}

TEST_F(DeviceSim, DirectSessionAnswersSmallRequestsAndChunkedUploads) {
  MintedLine m = mint();
  auto client = connect(m);
  ASSERT_TRUE(client);
  // The path frame reports the chosen ICE pair; on a direct session the local candidate is a host
  // one over UDP.
  auto path = client->waitFrame("path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->path, "direct");
  EXPECT_EQ(path->localCandidateType, "host");
  EXPECT_EQ(path->protocol, "udp");

  auto echo = client->request("POST", "/sim/echo?x=1", "hello");
  ASSERT_TRUE(echo.ok()) << echo.error().text();
  EXPECT_EQ(echo->status, 200);
  EXPECT_EQ(echo->body, "hello");
  // Header values are lists; the echo endpoint reports the full request target, query included.
  EXPECT_EQ(echo->headers["X-Sim-Path"], std::vector<std::string>{"/sim/echo?x=1"});

  std::string upload(100000, '\0');
  // A varying byte pattern, so a reordered or dropped chunk changes the digest.
  for (size_t i = 0; i < upload.size(); ++i) upload[i] = static_cast<char>(i * 7);
  auto digest = client->request("PUT", "/sim/digest", upload);
  ASSERT_TRUE(digest.ok()) << digest.error().text();
  auto doc = json::parse(digest->body);
  ASSERT_TRUE(doc.ok());
  EXPECT_EQ(doc->find("bytes")->asInt64(), 100000);
  EXPECT_EQ(text(*doc, "sha256"), hex(base::crypto::sha256(upload)));

  auto big = client->request("GET", "/sim/bytes/300000");
  ASSERT_TRUE(big.ok());
  ASSERT_EQ(big->body.size(), 300000u);
  size_t wrong = 0;
  for (size_t i = 0; i < big->body.size(); ++i) {
    // Expected body: byte i is (i*131+7) mod 256, e.g. byte 2 is 269 mod 256 = 13.
    wrong += big->body[i] != static_cast<char>((i * 131 + 7) & 0xff);
  }
  EXPECT_EQ(wrong, 0u);

  // The gateway saw the offer first, and the upload as four chunks.
  auto events = sim_->events();
  // Only the first signal event is checked; it must be the offer, sent with the direct-only
  // policy.
  for (auto& e : events) {
    if (text(e, "event") == "signal") {
      EXPECT_EQ(text(e, "type"), "offer");
      EXPECT_EQ(text(e, "transportPolicy"), "DIRECT_ONLY");
      break;
    }
  }
  // waitEvent rather than events(), so a log entry written after the response arrived is still
  // found.
  auto upLog = sim_->waitEvent("http.request", m.streamId, [](const json::Value& e) {
    return text(e, "path") == "/sim/digest";
  });
  ASSERT_TRUE(upLog);
  EXPECT_TRUE(upLog->find("chunked")->asBool());
  EXPECT_EQ(upLog->find("chunks")->asInt64(), 4);
}

TEST_F(DeviceSim, ForwardsPathsOutsideSimToTheLocalServer) {
  // The served directory lies inside the test network's scratch directory.
  const std::string dir = std::string(std::getenv("QC_NETNS_DIR")) + "/www";
  ASSERT_EQ(
      std::system(
          ("mkdir -p " + dir + " && printf '{\"app\":true}' > " + dir + "/status.json").c_str()),
      0);
  testing_support::LineProcess server(
      {"/usr/bin/python3", "-m", "http.server", "8080", "--bind", "127.0.0.1", "--directory", dir});
  // The first simulator is destroyed before the second starts, so teardown checks the new one's
  // log.
  sim_.reset();
  sim_ =
      std::make_unique<SimProcess>(std::vector<std::string>{"--forward-to=http://127.0.0.1:8080"});
  ASSERT_TRUE(sim_->ready());
  auto client = connect(mint());
  ASSERT_TRUE(client);
  // The server may still be starting: it answers 502 through the device until it listens.
  base::Result<TunnelResponse> r = base::Error::make("not tried");
  // Up to 50 tries 100ms apart, about five seconds; the loop stops on a transport error or any
  // status other than 502.
  for (int i = 0; i < 50; ++i) {
    r = client->request("GET", "/status.json");
    if (!r.ok() || r->status != 502) break;
    std::this_thread::sleep_for(100ms);
  }
  ASSERT_TRUE(r.ok()) << r.error().text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, R"({"app":true})");
  // Header names pass through as the server wrote them ("Content-type" from this one).
  std::vector<std::string> contentType;
  for (const auto& [name, values] : r->headers) {
    // Names are compared case-insensitively because this server writes 'Content-type'.
    if (base::ascii::equalFold(name, "Content-Type")) contentType = values;
  }
  EXPECT_EQ(contentType, std::vector<std::string>{"application/json"});
  auto missing = client->request("GET", "/nothing-here");
  ASSERT_TRUE(missing.ok());
  EXPECT_EQ(missing->status, 404);
  // Built-in paths stay built in.
  auto info = client->request("GET", "/sim/info");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->status, 200);
}

TEST_F(DeviceSim, TurnOnlySessionRelaysThroughCoturnWithMintedCredentials) {
  // The fallback session id here is a fixed name, not one minted earlier.
  MintedLine m = mint(R"("policy":"TURN_ONLY","fallbackFromSessionId":"sim-failed-direct")");
  auto client = connect(m);
  ASSERT_TRUE(client);
  auto path = client->waitFrame("path");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->path, "relay");
  EXPECT_EQ(path->localCandidateType, "relay");
  // Both ends of the pair must be relay candidates, so traffic crossed the relay.
  EXPECT_EQ(path->remoteCandidateType, "relay");
  auto echo = client->request("POST", "/sim/echo", "over the relay");
  ASSERT_TRUE(echo.ok()) << echo.error().text();
  EXPECT_EQ(echo->body, "over the relay");
  // The device trickled relay candidates only.
  for (auto& e : sim_->events()) {
    // Every candidate the device sent must be a relay one.
    if (text(e, "event") == "candidate.sent") {
      EXPECT_EQ(text(e, "candidateType"), "relay");
    }
  }
}

TEST_F(DeviceSim, FaultsBeforeTheSessionShowInTheClientAndTheLog) {
  {
    SCOPED_TRACE("error frame");
    // Each block mints its own line with a fault order and checks one failure mode.
    MintedLine m = mint(R"("fault":"error","faultCode":"DEVICE_OFFLINE")");
    auto c = SimClient::dial(ticket(m));
    ASSERT_TRUE(c.ok());
    // The offer itself succeeds; the fault comes back as an error frame instead of an answer.
    ASSERT_FALSE((*c)->offer());
    auto err = (*c)->waitFrame("error");
    ASSERT_TRUE(err);
    EXPECT_EQ(err->code, "DEVICE_OFFLINE");
    // No answer may follow within 500ms.
    EXPECT_FALSE((*c)->waitFrame("answer", 500ms));
  }
  {
    SCOPED_TRACE("token subprotocol selected");
    MintedLine m = mint(R"("fault":"wrong-subprotocol")");
    auto c = SimClient::dial(ticket(m));
    ASSERT_TRUE(c.ok());
    // The gateway selected the token subprotocol instead of the signaling one, so the client
    // closes with 1008 and the log must record that close as the client's.
    EXPECT_EQ((*c)->selectedSubprotocol(), "quillop.jwt." + ticket(m).connectToken);
    (*c)->close(1008, "signaling protocol not selected");
    auto closed = sim_->waitEvent("websocket.closed", m.streamId);
    ASSERT_TRUE(closed);
    EXPECT_EQ(text(*closed, "by"), "client");
    EXPECT_EQ(closed->find("code")->asInt64(), 1008);
    EXPECT_EQ(text(*closed, "reason"), "signaling protocol not selected");
  }
  {
    SCOPED_TRACE("no ICE: an answer without candidates, and none trickled");
    MintedLine m = mint(R"("fault":"no-ice")");
    auto c = SimClient::dial(ticket(m));
    ASSERT_TRUE(c.ok());
    ASSERT_FALSE((*c)->offer());
    auto answer = (*c)->waitFrame("answer");
    ASSERT_TRUE(answer);
    // The answer SDP carries no candidate lines, and with nothing trickled the connection cannot
    // form within 2s.
    EXPECT_EQ(answer->sdp.find("a=candidate"), std::string::npos);
    EXPECT_FALSE((*c)->waitConnected(2s));
    EXPECT_FALSE((*c)->waitFrame("candidate", 0ms));
  }
  {
    SCOPED_TRACE("redirect");
    MintedLine m = mint(R"("fault":"redirect")");
    auto c = SimClient::dial(ticket(m));
    // The upgrade is answered with a 302, so dialing fails and the log records that status.
    EXPECT_FALSE(c.ok());
    auto up = sim_->waitEvent("upgrade", m.streamId);
    ASSERT_TRUE(up);
    EXPECT_EQ(up->find("status")->asInt64(), 302);
  }
}

TEST_F(DeviceSim, FaultsDuringTheSessionEndTheSignalingConnection) {
  {
    SCOPED_TRACE("dropped");
    // The 200ms delay lets connect() reach an open DataChannel before the connection is dropped.
    MintedLine m = mint(R"("fault":"drop","faultDelayMs":200)");
    auto c = connect(m);
    ASSERT_TRUE(c);
    // The client must see the signaling connection end after the drop.
    EXPECT_TRUE(c->waitEnded());
    EXPECT_TRUE(sim_->waitEvent("fault", m.streamId, [](const json::Value& e) {
      return text(e, "action") == "connection dropped";
    }));
  }
  {
    SCOPED_TRACE("oversize frame");
    MintedLine m = mint(R"("fault":"oversize-frame","faultDelayMs":200)");
    auto c = connect(m);
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->waitEnded());
    // Our WebSocket refuses the message and closes with 1009, which the gateway records.
    auto closed = sim_->waitEvent("websocket.closed", m.streamId);
    ASSERT_TRUE(closed);
    EXPECT_EQ(closed->find("code")->asInt64(), 1009);
  }
}

}  // namespace
}  // namespace devsim::testing

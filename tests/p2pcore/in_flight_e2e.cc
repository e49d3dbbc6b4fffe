// Load on one session, through the core over a real connection: 64 requests in flight, a
// session's whole budget of 1,024 requests, and responses that together pass the session's
// response buffer. The device simulator is gateway and device; the rtc stack and signaling
// client are on our side. Run through scripts/netns/run; the process itself serves one line at
// a time, so only the core can carry this many at once.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "base/url.h"
#include "p2pcore/client.h"
#include "p2pcore/errors.h"
#include "p2pcore/session/session.h"
#include "tests/support/line_process.h"
#include "ticket/binding.h"
#include "ticket/client_cache.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;

const std::string kSource = QC_SOURCE_DIR;
const std::string kDeviceSim = QC_DEVICE_SIM;

// The body /sim/bytes/N answers: byte i is (i * 131 + 7) mod 256.
std::string simPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

std::string uploadBody(size_t n, int seed) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + seed * 13) & 0xFF);
  return s;
}

class InFlight : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (std::getenv("QC_NETNS_DIR") == nullptr) return;
    coturnStarted = std::system((kSource + "/scripts/netns/coturn start").c_str()) == 0;
  }
  static void TearDownTestSuite() {
    if (coturnStarted) (void)std::system((kSource + "/scripts/netns/coturn stop").c_str());
  }
  void SetUp() override {
    if (std::getenv("QC_NETNS_DIR") == nullptr) GTEST_SKIP() << "run under scripts/netns/run";
    ASSERT_TRUE(coturnStarted) << "coturn did not start";
  }

  // A direct session to a fresh simulator, opened the way the sidecar opens it.
  SessionPtr connect(testing_support::LineProcess& sim) {
    auto ready = sim.readLine(20s);
    EXPECT_TRUE(ready && ready->find("\"ready\":true") != std::string::npos);
    sim.writeLine(R"({"op":"mint"})");
    auto minted = sim.readLine(10s);
    if (!minted) return nullptr;
    auto answer = base::json::parse(*minted);
    if (!answer.ok() || answer->find("connectLine") == nullptr) return nullptr;
    auto line = base::json::parse(answer->find("connectLine")->asString());
    if (!line.ok()) return nullptr;
    auto input = ticket::prepareConnect(*line);
    if (!input.ok()) return nullptr;

    Config config = ticket::coreConfig(0ns, ConnectionProfile::kSovereignDirectOnly);
    config.trustedGatewayHosts = {"gateway.quillop.test"};
    config.trustedIceHosts = {"turn.quillop.test"};
    auto client = newClient(config);
    if (!client.ok()) return nullptr;
    client_ = *client;
    auto session =
        client_->connectTicket(base::Context::background(), input->request, input->ticket);
    EXPECT_TRUE(session.ok()) << (session.ok() ? "" : session.error().text());
    return session.ok() ? *session : nullptr;
  }

  static std::vector<std::string> simArgs(const std::string& log = "/dev/null") {
    return {kDeviceSim,
            "--log",
            log,
            "--listen",
            "203.0.113.10:443",
            "--cert",
            std::getenv("QC_TEST_CERT"),
            "--key",
            std::getenv("QC_TEST_KEY"),
            "--gateway-host",
            "gateway.quillop.test",
            "--ice-servers",
            "stun:turn.quillop.test:3478",
            "--device-addresses",
            "198.51.100.20",
            "--control"};
  }

  static bool coturnStarted;
  std::shared_ptr<Client> client_;
};
bool InFlight::coturnStarted = false;

struct Exchange {
  std::string method;
  std::string path;
  std::string body;      // sent
  std::string expected;  // the body the device must answer
  base::Result<HttpResponse> response = base::Error::make("not run");
};

std::shared_ptr<const HttpRequest> makeRequest(const Exchange& e) {
  auto r = std::make_shared<HttpRequest>();
  r->method = e.method;
  r->url = *base::url::parseReference(e.path);
  if (!e.body.empty()) r->body = bytesBody(e.body);
  return r;
}

// Four kinds, sixteen each, all started together: small echoes, chunked uploads echoed back
// (one upload at a time per session, the others interleave), responses of many sizes, and
// slow answers that keep exchanges pending while the rest pass them.
std::vector<Exchange> sixtyFour() {
  std::vector<Exchange> all;
  for (int i = 0; i < 16; ++i) {
    std::string small = "small-" + std::to_string(i);
    all.push_back({"POST", "/sim/echo?i=" + std::to_string(i), small, small});
    std::string big = uploadBody(32'769 + i * 9'000, i);
    all.push_back({"PUT", "/sim/echo", big, big});
    const size_t n = 1 + static_cast<size_t>(i) * 70'001;
    all.push_back({"GET", "/sim/bytes/" + std::to_string(n), "", simPattern(n)});
    all.push_back({"GET", "/sim/slow/" + std::to_string(100 + i * 20), "", "slow\n"});
  }
  return all;
}

TEST_F(InFlight, SixtyFourRequestsOnOneSessionAreAllAnsweredWithTheirOwnBodies) {
  testing_support::LineProcess sim(simArgs());
  SessionPtr session = connect(sim);
  ASSERT_TRUE(session);
  ASSERT_EQ(session->snapshot().path, PathState::kDirect);

  std::vector<Exchange> exchanges = sixtyFour();
  ASSERT_EQ(exchanges.size(), 64u);
  std::atomic<int> waiting{static_cast<int>(exchanges.size())};
  std::vector<std::thread> threads;
  for (auto& e : exchanges) {
    threads.emplace_back([&e, &waiting, session] {
      auto request = makeRequest(e);
      waiting.fetch_sub(1);
      while (waiting.load() > 0) std::this_thread::yield();
      e.response = session->doRequest(request);
    });
  }
  for (auto& t : threads) t.join();

  for (const auto& e : exchanges) {
    ASSERT_TRUE(e.response.ok()) << e.method << " " << e.path << ": " << e.response.error().text();
    EXPECT_EQ(e.response->statusCode, 200) << e.path;
    EXPECT_EQ(e.response->body.size(), e.expected.size()) << e.path;
    EXPECT_TRUE(e.response->body == e.expected) << e.path << ": body differs";
  }
  EXPECT_EQ(session->snapshot().state, ConnectionState::kConnected);
  (void)session->close();
  sim.writeLine(R"({"op":"quit"})");
}

size_t linesWith(const std::string& file, const std::string& text) {
  std::ifstream in(file);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(text) != std::string::npos;
  return n;
}

// Once the device holds 64 requests of the session, the next one is refused at once; the 64
// are still answered.
TEST_F(InFlight, TheSixtyFifthConcurrentRequestIsRefusedAndTheOthersComplete) {
  const std::string log = std::string(std::getenv("QC_NETNS_DIR")) + "/sim-limit.log";
  testing_support::LineProcess sim(simArgs(log));
  SessionPtr session = connect(sim);
  ASSERT_TRUE(session);

  std::vector<base::Result<HttpResponse>> results(64, base::Error::make("not run"));
  std::vector<std::thread> threads;
  for (size_t i = 0; i < results.size(); ++i) {
    threads.emplace_back([&results, i, session] {
      results[i] = session->doRequest(makeRequest({"GET", "/sim/slow/8000", "", "slow\n"}));
    });
  }
  const auto until = std::chrono::steady_clock::now() + 6s;
  while (linesWith(log, "\"event\":\"http.request\"") < 64 &&
         std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_EQ(linesWith(log, "\"event\":\"http.request\""), 64u);
  auto refused = session->doRequest(makeRequest({"POST", "/sim/echo", "x", "x"}));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(errorCode(refused.error()), "SDK_TOO_MANY_REQUESTS");

  for (auto& t : threads) t.join();
  for (const auto& r : results) {
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->body, "slow\n");
  }
  (void)session->close();
  sim.writeLine(R"({"op":"quit"})");
}

std::string hexDigest(std::string_view data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : base::crypto::sha256(data)) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// What went wrong with one answer, or empty when it is exactly what `kind` asked for.
std::string checkAnswer(int k, const base::Result<HttpResponse>& r, size_t size) {
  const std::string tag = std::to_string(k);
  switch (k % 4) {
    case 0:  // small echo
      if (!r.ok()) return r.error().text();
      return r->body == "n-" + tag ? "" : "echo differs";
    case 1: {  // chunked upload; the device answers the digest of what it received
      if (!r.ok()) return r.error().text();
      auto doc = base::json::parse(r->body);
      if (!doc.ok() || doc->find("sha256") == nullptr) return "no digest: " + r->body;
      const auto expected = hexDigest(uploadBody(size, k));
      return doc->find("sha256")->asString() == expected ? "" : "upload digest differs";
    }
    case 2:  // a response of some size
      if (!r.ok()) return r.error().text();
      return hexDigest(r->body) == hexDigest(simPattern(size)) ? "" : "body digest differs";
    default:  // a device error comes back as exactly its code
      if (r.ok()) return "answered " + std::to_string(r->statusCode);
      return errorCode(r.error()) == "DEVICE_E" + tag ? "" : "code " + errorCode(r.error());
  }
}

// 64 callers with 16 requests each: the whole budget of the session, 64 in flight most of the
// time, every answer checked against its own request.
TEST_F(InFlight, ASessionCarriesItsWholeBudgetOf1024Requests) {
  testing_support::LineProcess sim(simArgs());
  SessionPtr session = connect(sim);
  ASSERT_TRUE(session);

  constexpr int kCallers = 64;
  constexpr int kEach = 16;
  std::vector<std::string> faults(kCallers * kEach);
  std::vector<std::thread> threads;
  const auto started = std::chrono::steady_clock::now();
  for (int c = 0; c < kCallers; ++c) {
    threads.emplace_back([c, &faults, session] {
      for (int j = 0; j < kEach; ++j) {
        const int k = c * kEach + j;
        Exchange e;
        size_t size = 0;
        switch (k % 4) {
          case 0:
            e = {"POST", "/sim/echo", "n-" + std::to_string(k), ""};
            break;
          case 1:
            size = 32'769 + static_cast<size_t>(k) * 977 % 65'536;
            e = {"PUT", "/sim/digest", uploadBody(size, k), ""};
            break;
          case 2:
            size = static_cast<size_t>(k) * 4'099 % 131'072;
            e = {"GET", "/sim/bytes/" + std::to_string(size), "", ""};
            break;
          default:
            e = {"GET", "/sim/error/DEVICE_E" + std::to_string(k), "", ""};
        }
        faults[k] = checkAnswer(k, session->doRequest(makeRequest(e)), size);
      }
    });
  }
  for (auto& t : threads) t.join();
  const auto took = std::chrono::steady_clock::now() - started;

  for (size_t k = 0; k < faults.size(); ++k) EXPECT_EQ(faults[k], "") << "request " << k;
  EXPECT_EQ(session->snapshot().state, ConnectionState::kConnected);
  std::printf(
      "1024 requests in %lld ms\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  (void)session->close();
  sim.writeLine(R"({"op":"quit"})");
}

// Three 12 MiB responses whose chunks arrive in turns pass the session's 32 MiB buffer: the
// one whose chunk would pass it fails with exactly its code and gives its bytes back, the other
// two arrive whole. Two more of the same size then fit, so nothing stayed counted.
TEST_F(InFlight, ResponsesPastTheSessionBufferFailOneAndReleaseTheirBytes) {
  testing_support::LineProcess sim(simArgs());
  SessionPtr session = connect(sim);
  ASSERT_TRUE(session);
  constexpr size_t kSize = 12u << 20;
  const std::string expected = hexDigest(simPattern(kSize));

  auto together = [&](int n) {
    const std::string path = "/sim/together/" + std::to_string(n) + "/" + std::to_string(kSize);
    std::vector<base::Result<HttpResponse>> results(n, base::Error::make("not run"));
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i) {
      threads.emplace_back([&results, &path, i, session] {
        results[i] = session->doRequest(makeRequest({"GET", path, "", ""}));
      });
    }
    for (auto& t : threads) t.join();
    int whole = 0;
    int full = 0;
    for (const auto& r : results) {
      if (r.ok()) {
        EXPECT_EQ(hexDigest(r->body), expected);
        whole += r->body.size() == kSize;
      } else {
        EXPECT_EQ(errorCode(r.error()), "SDK_RESPONSE_BUFFER_FULL") << r.error().text();
        full += errorCode(r.error()) == "SDK_RESPONSE_BUFFER_FULL";
      }
    }
    return std::pair{whole, full};
  };

  EXPECT_EQ(together(3), (std::pair{2, 1}));
  EXPECT_EQ(together(2), (std::pair{2, 0}));
  EXPECT_EQ(session->snapshot().state, ConnectionState::kConnected);
  (void)session->close();
  sim.writeLine(R"({"op":"quit"})");
}

}  // namespace
}  // namespace p2pcore

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"
#include "tests/signaling/e2e_support.h"
#include "tests/signaling/wss_server.h"

namespace signaling::testing {
namespace {

using namespace std::chrono_literals;
using base::Context;

std::unique_ptr<WebSocket> mustDial(const std::string& url = kGatewayUrl) {
  auto ws = WebSocket::dial(patience(), url, kOffered, directOptions());
  EXPECT_TRUE(ws.ok()) << ws.error().text();
  return ws.ok() ? std::move(ws).value() : nullptr;
}

TEST(Dial, OffersSubprotocolsInOneHeaderAndNothingElse) {
  WssServer server(ServerOptions::selecting("quillop.p2p.v1"));
  auto ws = mustDial();
  ASSERT_TRUE(ws);
  EXPECT_EQ(ws->selectedSubprotocol(), "quillop.p2p.v1");

  Seen seen = server.waitRequest(0);
  EXPECT_EQ(seen.target, "/v1/operator/p2p/stream-1");
  std::vector<std::string> names;
  for (const auto& [name, value] : seen.headers) names.push_back(name);
  EXPECT_EQ(names, (std::vector<std::string>{"Host", "Upgrade", "Connection", "Sec-WebSocket-Key",
                                             "Sec-WebSocket-Version", "Sec-WebSocket-Protocol"}));
  EXPECT_EQ(seen.header("Host"), "gateway.quillop.test");
  EXPECT_EQ(seen.header("Sec-WebSocket-Protocol"), "quillop.p2p.v1,quillop.jwt." + kToken);
}

TEST(Dial, ReportsTheSubprotocolTheServerSelected) {
  struct Case {
    std::optional<std::string> select;
    bool ok;
  };
  const Case cases[] = {
      {std::nullopt, true},      {"quillop.p2p.v1", true},
      {"QUILLOP.P2P.V1", true},  {"quillop.jwt." + kToken, true},
      {"quillop.p2p.v2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.select.value_or("(none)"));
    WssServer server(ServerOptions::selecting(c.select));
    auto ws = WebSocket::dial(patience(), kGatewayUrl, kOffered, directOptions());
    ASSERT_EQ(ws.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ((*ws)->selectedSubprotocol(), c.select.value_or(""));
    } else {
      EXPECT_EQ(ws.error().text(),
                "websocket handshake failed: server selected a subprotocol that was not offered");
      expectNoSecrets(ws.error());
    }
  }
}

TEST(Dial, FailsOnBadCertificatesStatusesAndAddresses) {
  struct Case {
    const char* name;
    Answer answer;
    const char* certEnv;  // nullptr: no server at all
    const char* keyEnv;
    std::string url;
    std::string expect;  // start of the error text
  };
  const Case cases[] = {
      {"certificate for another name", Answer::kUpgrade, "QC_TEST_OTHER_CERT", "QC_TEST_OTHER_KEY",
       kGatewayUrl, "tls handshake failed: certificate verification failed: hostname mismatch"},
      {"untrusted CA", Answer::kUpgrade, "QC_TEST_UNTRUSTED_CERT", "QC_TEST_UNTRUSTED_KEY",
       kGatewayUrl, "tls handshake failed: certificate verification failed"},
      {"redirect", Answer::kRedirect, "QC_TEST_CERT", "QC_TEST_KEY", kGatewayUrl,
       "websocket handshake failed: unexpected status 302"},
      {"forbidden", Answer::kForbidden, "QC_TEST_CERT", "QC_TEST_KEY", kGatewayUrl,
       "websocket handshake failed: unexpected status 403"},
      // A label over 63 bytes fails in the resolver at once, without waiting for a DNS server.
      {"unresolvable host", Answer::kUpgrade, nullptr, nullptr,
       "wss://" + std::string(64, 'a') + ".quillop.test/", "could not resolve host"},
      {"nothing listening", Answer::kUpgrade, nullptr, nullptr, "wss://other.quillop.test/",
       "could not connect"},
      {"not wss", Answer::kUpgrade, nullptr, nullptr, "https://gateway.quillop.test/",
       "invalid websocket url: scheme is not wss"},
      {"credentials in url", Answer::kUpgrade, nullptr, nullptr,
       "wss://" + kProxyUser + ":" + kProxyPassword + "@gateway.quillop.test/",
       "invalid websocket url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::unique_ptr<WssServer> server;
    if (c.certEnv != nullptr) {
      ServerOptions options = ServerOptions::answering(c.answer);
      options.certFile = requiredEnv(c.certEnv);
      options.keyFile = requiredEnv(c.keyEnv);
      server = std::make_unique<WssServer>(options);
    }
    auto ws = WebSocket::dial(patience(), c.url, kOffered, directOptions());
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().text().substr(0, c.expect.size()), c.expect) << ws.error().text();
    expectNoSecrets(ws.error());
    // A redirect is not followed: the server saw one connection only.
    if (server) {
      EXPECT_EQ(server->connections(), 1u);
    }
  }
}

TEST(Dial, ContextOrHandshakeLimitEndsAStalledAttempt) {
  struct Case {
    const char* name;
    Answer answer;
    bool cancel;  // cancel once the server has the request; else a short deadline
    std::chrono::milliseconds tlsLimit;
    const base::Error* contextError;  // expected cause, or nullptr
    std::string expect;
  };
  const Case cases[] = {
      {"deadline, upgrade never answered", Answer::kNoUpgradeAnswer, false, 10s,
       &base::errDeadlineExceeded(), "websocket dial aborted: context deadline exceeded"},
      {"cancel, upgrade never answered", Answer::kNoUpgradeAnswer, true, 10s, &base::errCanceled(),
       "websocket dial aborted: context canceled"},
      {"deadline, tls never answered", Answer::kNoTlsAnswer, false, 10s,
       &base::errDeadlineExceeded(), "websocket dial aborted: context deadline exceeded"},
      {"tls handshake limit", Answer::kNoTlsAnswer, false, 200ms, nullptr,
       "tls handshake failed: timed out"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WssServer server(ServerOptions::answering(c.answer));
    auto [ctx, cancel] = c.cancel || c.contextError == nullptr
                             ? Context::withTimeout(Context::background(), 20s)
                             : Context::withTimeout(Context::background(), 300ms);
    std::thread canceller;
    if (c.cancel) {
      canceller = std::thread([&server, cancel = cancel] {
        server.waitRequest(0);
        cancel();
      });
    }
    DialOptions options = directOptions();
    options.tlsHandshakeTimeout = c.tlsLimit;
    auto ws = WebSocket::dial(ctx, kGatewayUrl, kOffered, options);
    if (canceller.joinable()) canceller.join();
    ASSERT_FALSE(ws.ok());
    EXPECT_EQ(ws.error().text(), c.expect);
    if (c.contextError != nullptr) {
      EXPECT_TRUE(ws.error().is(*c.contextError));
    }
    // The socket was released: the server sees the connection end.
    EXPECT_TRUE(server.waitEnded(0).ended);
  }
}

// Sends one message of `size` bytes, then waits for the client's close.
void sendThenWaitClose(ServerSocket& socket, size_t size) {
  socket.write(std::string(size, 'x'), true);
  while (socket.read()) {
  }
}

TEST(ReadLimit, AcceptsTheLimitAndClosesWith1009Above) {
  struct Case {
    size_t size;
    bool ok;
  };
  for (const Case c : {Case{65536, true}, Case{65537, false}}) {
    SCOPED_TRACE(c.size);
    WssServer server(
        ServerOptions::scripted([&](ServerSocket& s) { sendThenWaitClose(s, c.size); }));
    auto ws = mustDial();
    ASSERT_TRUE(ws);
    ws->setReadLimit(65536);
    auto message = ws->read(patience());
    ASSERT_EQ(message.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(message->bytes.size(), c.size);
      EXPECT_TRUE(message->isText);
      ws->close(kCloseNormal, "P2P session closed");
      EXPECT_EQ(server.waitEnded(0).closeCode, 1000);
    } else {
      EXPECT_EQ(message.error().text(), "websocket message exceeds the read limit");
      EXPECT_EQ(server.waitEnded(0).closeCode, 1009);
      // The connection is gone: reads repeat the error, writes fail.
      EXPECT_EQ(ws->read(patience()).error().text(), "websocket message exceeds the read limit");
      EXPECT_TRUE(ws->writeText(patience(), "late"));
    }
  }
}

TEST(Read, ReportsTextAndBinaryMessages) {
  WssServer server(ServerOptions::scripted([](ServerSocket& s) {
    s.write("{\"type\":\"answer\"}", true);
    s.write(std::string("\x00\x01\xff", 3), false);
    while (s.read()) {
    }
  }));
  auto ws = mustDial();
  ASSERT_TRUE(ws);
  auto text = ws->read(patience());
  ASSERT_TRUE(text.ok());
  EXPECT_EQ(text->bytes, "{\"type\":\"answer\"}");
  EXPECT_TRUE(text->isText);
  auto binary = ws->read(patience());
  ASSERT_TRUE(binary.ok());
  EXPECT_EQ(binary->bytes, std::string("\x00\x01\xff", 3));
  EXPECT_FALSE(binary->isText);
}

TEST(Read, CancelEndsABlockedReadAndKeepsTheConnection) {
  WssServer server(ServerOptions{});
  auto ws = mustDial();
  ASSERT_TRUE(ws);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  base::Notification reading;
  std::thread canceller([&, cancel = cancel] {
    reading.waitFor(20s);
    cancel();
  });
  reading.notify();
  auto blocked = ws->read(ctx);
  canceller.join();
  ASSERT_FALSE(blocked.ok());
  EXPECT_TRUE(blocked.error().is(base::errCanceled()));
  EXPECT_EQ(blocked.error().text(), "websocket read aborted: context canceled");

  ASSERT_FALSE(ws->writeText(patience(), "still here"));
  auto echoed = ws->read(patience());
  ASSERT_TRUE(echoed.ok()) << echoed.error().text();
  EXPECT_EQ(echoed->bytes, "still here");
}

TEST(ReadWrite, OneReaderAndSeveralWritersShareTheConnection) {
  WssServer server(ServerOptions{});
  auto ws = mustDial();
  ASSERT_TRUE(ws);
  constexpr int kWriters = 4, kEach = 50;
  std::vector<std::string> received;
  std::thread reader([&] {
    for (int i = 0; i < kWriters * kEach; ++i) {
      auto m = ws->read(patience());
      if (!m.ok()) return;
      received.push_back(m->bytes);
    }
  });
  std::mutex writeMu;  // the caller's lock
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      for (int i = 0; i < kEach; ++i) {
        std::string body = std::to_string(w) + ":" + std::to_string(i) + ":" +
                           std::string(static_cast<size_t>(i * 97 % 3000), 'p');
        std::lock_guard lock(writeMu);
        EXPECT_FALSE(ws->writeText(patience(), body));
      }
    });
  }
  for (auto& t : writers) t.join();
  reader.join();
  ASSERT_EQ(received.size(), static_cast<size_t>(kWriters * kEach));
  // Each writer's messages arrive whole and in its order.
  std::vector<int> next(kWriters, 0);
  for (const auto& m : received) {
    int w = std::stoi(m.substr(0, m.find(':')));
    int i = std::stoi(m.substr(m.find(':') + 1));
    EXPECT_EQ(i, next[w]++);
    EXPECT_EQ(m.size(), m.find(':', m.find(':') + 1) + 1 + static_cast<size_t>(i * 97 % 3000));
  }
}

TEST(Write, ContextEndingMidWriteDropsTheConnection) {
  base::Notification release;
  WssServer server(ServerOptions::scripted([&](ServerSocket&) { release.waitFor(20s); }));
  auto ws = mustDial();
  ASSERT_TRUE(ws);
  // The server reads nothing, so the socket buffers fill and a write stalls. Each write has a
  // deadline of its own: one shared by all could pass between two writes, and a write that
  // never began leaves the connection as it was.
  const std::string big(64 * 1024, 'w');
  base::Error err;
  for (int i = 0; i < 4096 && !err; ++i) {
    auto [ctx, cancel] = Context::withTimeout(Context::background(), 300ms);
    err = ws->writeText(ctx, big);
  }
  release.notify();
  ASSERT_TRUE(err);
  EXPECT_TRUE(err.is(base::errDeadlineExceeded()));
  EXPECT_EQ(ws->writeText(patience(), "after").text(), "websocket connection is closed");
  ws->close(kCloseNormal, "P2P session closed");  // returns at once: nothing left to close
  // The closed connection's thread may have gone: a first read still ends at once.
  EXPECT_EQ(ws->read(patience()).error().text(), "websocket connection is closed");
}

TEST(Close, SendsTheStatusAndReasonEvenWithAReadBlocked) {
  struct Case {
    uint16_t code;
    const char* reason;
  };
  for (const Case c : {Case{kCloseNormal, "P2P session closed"},
                       Case{kClosePolicyViolation, "signaling protocol not selected"}}) {
    SCOPED_TRACE(c.code);
    WssServer server(ServerOptions{});
    auto ws = mustDial();
    ASSERT_TRUE(ws);
    base::Notification reading;
    base::Error readErr;
    std::thread reader([&] {
      reading.notify();
      readErr = ws->read(patience()).error();
    });
    reading.waitFor(20s);
    ws->close(c.code, c.reason);
    reader.join();
    // The reader may not have reached its read when the close came: then it finds the
    // connection already closed.
    const std::string text = readErr.text();
    EXPECT_TRUE(text.starts_with("websocket connection closed") ||
                text == "websocket connection is closed")
        << text;
    Seen seen = server.waitEnded(0);
    EXPECT_EQ(seen.closeCode, c.code);
    EXPECT_EQ(seen.closeReason, c.reason);
    ws->close(kCloseNormal, "again");  // a second close does nothing
    EXPECT_TRUE(ws->writeText(patience(), "late"));
  }
}

TEST(Close, AfterTheServerClosedReturnsAndReadsReportTheEnd) {
  struct Case {
    uint16_t code;  // 0: a close frame without a status
    const char* expect;
  };
  for (const Case c : {Case{1001, "websocket connection closed: status 1001"},
                       Case{0, "websocket connection closed"}}) {
    SCOPED_TRACE(c.code);
    WssServer server(ServerOptions::scripted([&](ServerSocket& s) { s.close(c.code); }));
    auto ws = mustDial();
    ASSERT_TRUE(ws);
    auto first = ws->read(patience());
    ASSERT_FALSE(first.ok());
    EXPECT_EQ(first.error().text(), c.expect);
    EXPECT_EQ(ws->read(patience()).error().text(), c.expect);
    ws->close(kCloseNormal, "P2P session closed");
    EXPECT_TRUE(server.waitEnded(0).ended);
  }
}

}  // namespace
}  // namespace signaling::testing

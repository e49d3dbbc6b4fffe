#include "cmd/quillop-connectivity-sidecar/client_cache.h"

#include <gtest/gtest.h>

#include "cmd/quillop-connectivity-sidecar/trusted_hosts.h"
#include "p2pcore/errors.h"

namespace sidecar {
namespace {

using namespace std::chrono_literals;

TEST(ClientCache, CoreConfigFollowsTheCommandLine) {
  storeTrustedHosts("gw.quillop.test", "turn.quillop.test");
  for (auto budget : {0ns, std::chrono::nanoseconds(3s)}) {
    server srv(base::Context::background(), budget);
    auto c = client(srv, "REMOTEOPS_COMPATIBILITY");
    ASSERT_TRUE(c.ok()) << c.error().text();
    const p2pcore::Config& cfg = (*c)->config();
    EXPECT_EQ(cfg.Profile, "REMOTEOPS_COMPATIBILITY");
    EXPECT_EQ(cfg.TrustedGatewayHosts, std::vector<std::string>{"gw.quillop.test"});
    EXPECT_EQ(cfg.TrustedICEHosts, std::vector<std::string>{"turn.quillop.test"});
    EXPECT_EQ(cfg.DirectConnectTimeout, budget == 0ns ? std::chrono::nanoseconds(8s) : budget);
    EXPECT_EQ(cfg.ConnectTimeout, 15s);
    EXPECT_EQ(cfg.RequestTimeout, 60s);
    EXPECT_EQ(cfg.ConnectAttempts, 1);
    EXPECT_TRUE(cfg.TURNFallbackPolicy.empty());
    EXPECT_EQ(cfg.RetryMinimum, 250ms);
    EXPECT_EQ(cfg.EventBuffer, 32);
    EXPECT_EQ(cfg.MaxInFlight, 64);
    EXPECT_EQ(cfg.MaxBufferedResponseBody, 33'554'432);
    EXPECT_EQ(cfg.MaxDataChannelBuffer, 1'048'576u);
    ASSERT_NE(cfg.Sessions, nullptr);
    EXPECT_FALSE(cfg.Sessions->CreateSession(base::Context::background(), {}).ok());
  }
}

TEST(ClientCache, OneClientPerProfileEachWithItsOwnReplayGuard) {
  storeTrustedHosts("gw.quillop.test", "turn.quillop.test");
  server srv(base::Context::background(), 0ns);
  auto a = client(srv, "SOVEREIGN_DIRECT_ONLY");
  auto b = client(srv, "SOVEREIGN_DIRECT_ONLY");
  auto c = client(srv, "REMOTEOPS_COMPATIBILITY");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(srv.clients.size(), 2u);
  auto until = std::chrono::system_clock::now() + 30s;
  EXPECT_TRUE((*a)->reserveConnectToken("x.y.z", until).ok());
  EXPECT_EQ((*b)->reserveConnectToken("x.y.z", until).text(), "connect token replay detected");
  EXPECT_TRUE((*c)->reserveConnectToken("x.y.z", until).ok());
}

TEST(ClientCache, RefusedConfigurationIsNotCached) {
  storeTrustedHosts("https://gw.quillop.test/", "turn.quillop.test");
  server srv(base::Context::background(), 0ns);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = client(srv, "SOVEREIGN_DIRECT_ONLY");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(p2pcore::ErrorCode(c.error()), "SDK_INVALID_CONFIG");
    EXPECT_EQ(c.error().text(), "SDK_INVALID_CONFIG: trusted host allowlist is invalid");
    EXPECT_TRUE(srv.clients.empty());
  }
  storeTrustedHosts("gw.quillop.test", "turn.quillop.test");
}

}  // namespace
}  // namespace sidecar

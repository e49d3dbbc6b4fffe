#include "ticket/client_cache.h"

#include <gtest/gtest.h>

#include "p2pcore/errors.h"
#include "ticket/trusted_hosts.h"

namespace ticket {
namespace {

using namespace std::chrono_literals;

TEST(ClientCache, CoreConfigFollowsTheCommandLine) {
  storeTrustedHosts("gw.quillop.test", "turn.quillop.test");
  for (auto budget : {0ns, std::chrono::nanoseconds(3s)}) {
    ClientCache cache(budget);
    auto c = cache.client("REMOTEOPS_COMPATIBILITY");
    ASSERT_TRUE(c.ok()) << c.error().text();
    const p2pcore::Config& cfg = (*c)->config();
    EXPECT_EQ(cfg.profile, "REMOTEOPS_COMPATIBILITY");
    EXPECT_EQ(cfg.trustedGatewayHosts, std::vector<std::string>{"gw.quillop.test"});
    EXPECT_EQ(cfg.trustedIceHosts, std::vector<std::string>{"turn.quillop.test"});
    EXPECT_EQ(cfg.directConnectTimeout, budget == 0ns ? std::chrono::nanoseconds(8s) : budget);
    EXPECT_EQ(cfg.connectTimeout, 15s);
    EXPECT_EQ(cfg.requestTimeout, 60s);
    EXPECT_EQ(cfg.connectAttempts, 1);
    EXPECT_TRUE(cfg.turnFallbackPolicy.empty());
    EXPECT_EQ(cfg.retryMinimum, 250ms);
    EXPECT_EQ(cfg.eventBuffer, 32);
    EXPECT_EQ(cfg.maxInFlight, 64);
    EXPECT_EQ(cfg.maxBufferedResponseBody, 33'554'432);
    EXPECT_EQ(cfg.maxDataChannelBuffer, 1'048'576u);
    ASSERT_NE(cfg.sessions, nullptr);
    EXPECT_FALSE(cfg.sessions->createSession(base::Context::background(), {}).ok());
  }
}

TEST(ClientCache, OneClientPerProfileEachWithItsOwnReplayGuard) {
  storeTrustedHosts("gw.quillop.test", "turn.quillop.test");
  ClientCache cache(0ns);
  auto a = cache.client("SOVEREIGN_DIRECT_ONLY");
  auto b = cache.client("SOVEREIGN_DIRECT_ONLY");
  auto c = cache.client("REMOTEOPS_COMPATIBILITY");
  ASSERT_TRUE(a.ok() && b.ok() && c.ok());
  EXPECT_EQ(a->get(), b->get());
  EXPECT_NE(a->get(), c->get());
  EXPECT_EQ(cache.size(), 2u);
  auto until = std::chrono::system_clock::now() + 30s;
  EXPECT_TRUE((*a)->reserveConnectToken("x.y.z", until).ok());
  EXPECT_EQ((*b)->reserveConnectToken("x.y.z", until).text(), "connect token replay detected");
  EXPECT_TRUE((*c)->reserveConnectToken("x.y.z", until).ok());
}

TEST(ClientCache, RefusedConfigurationIsNotCached) {
  storeTrustedHosts("https://gw.quillop.test/", "turn.quillop.test");
  ClientCache cache(0ns);
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto c = cache.client("SOVEREIGN_DIRECT_ONLY");
    ASSERT_FALSE(c.ok());
    EXPECT_EQ(p2pcore::errorCode(c.error()), "SDK_INVALID_CONFIG");
    EXPECT_EQ(c.error().text(), "SDK_INVALID_CONFIG: trusted host allowlist is invalid");
    EXPECT_TRUE(cache.size() == 0);
  }
  storeTrustedHosts("gw.quillop.test", "turn.quillop.test");
}

}  // namespace
}  // namespace ticket

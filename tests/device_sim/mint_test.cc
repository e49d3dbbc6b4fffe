/*
 * Tests the ticket minter: the shared-secret TURN credential, the JSON ticket inside a connect
 * line for TURN and Direct orders, expiry handling when an order asks for already-expired
 * credentials, token freshness and shape, and the orders it must refuse. Each test builds a Minter
 * from defaults(), calls mint with a fixed or current wall clock, and reads the ticket back
 * through ticketOf.
 */
#include <gtest/gtest.h>

#include <optional>

#include "base/json.h"
#include "tools/quillop-device-sim/mint.h"

namespace devsim {
namespace {

namespace json = base::json;

// Defaults shared by every test; the TURN secret equals the one the credential test hashes, so
// ticket credentials can be checked against turnCredential directly.
MintDefaults defaults() {
  MintDefaults d;
  d.gatewayHost = "gateway.quillop.test";
  // One STUN and two TURN URLs, so a test can see that a TURN ticket drops the stun: entry and a
  // Direct ticket keeps only it.
  d.iceUrls = {"stun:turn.quillop.test:3478", "turn:turn.quillop.test:3478",
               "turns:turn.quillop.test:5349"};
  d.turnSecret = "sim-test-shared-secret";
  return d;
}

// The ticket document inside a connect line.
json::Value ticketOf(const std::string& line) {
  auto v = json::parse(line);
  EXPECT_TRUE(v.ok());
  // The ticket is a JSON document carried as a string member, so it is parsed a second time.
  auto t = json::parse(v->find("ticket")->asString());
  EXPECT_TRUE(t.ok());
  return *t;
}

TEST(TurnCredential, IsCoturnsSharedSecretScheme) {
  TurnCredential c = turnCredential("sim-test-shared-secret", 1700000000, "sim-abc");
  // The user name is the expiry timestamp, a colon, then the session id.
  EXPECT_EQ(c.username, "1700000000:sim-abc");
  // Base64(HMAC-SHA1(secret, user name)), computed independently.
  EXPECT_EQ(c.password, "KBmkomnjGoLcPX0pTFBHQR6Mtc0=");
}

TEST(Mint, TurnTicketCarriesPerTicketCredentialsAndTheirExpiry) {
  auto minter = Minter::create(defaults());
  ASSERT_TRUE(minter.ok());
  // A fixed clock makes expiries exact numbers: with a 600 s TURN TTL the user name carries
  // 1700000000 + 600 = 1700000600.
  const auto now = WallClock::from_time_t(1700000000);
  MintRequest r;
  r.policy = "TURN_ONLY";
  r.fallbackFromSessionId = "sim-direct";
  r.sessionId = "sim-turn";
  r.turnTtlSeconds = 600;
  auto m = minter->mint(r, now);
  ASSERT_TRUE(m.ok()) << m.error().text();

  json::Value t = ticketOf(m->connectLine);
  EXPECT_EQ(t.find("signaling_url")->asString(),
            "wss://gateway.quillop.test/v1/operator/p2p/" + m->streamId);
  // The connect expiry lies 30 s after now, which is 570 s before the TURN expiry at now + 600.
  EXPECT_EQ(t.find("connect_expires_at")->asString(), "2023-11-14T22:13:50Z");
  // Giving fallbackFromSessionId without a reason yields DIRECT_TIMEOUT in the ticket.
  EXPECT_EQ(t.find("fallback_reason")->asString(), "DIRECT_TIMEOUT");
  const auto& servers = t.find("ice_servers")->items();
  ASSERT_EQ(servers.size(), 1u);
  const json::Value& turn = servers[0];
  EXPECT_EQ(turn.find("urls")->items().size(), 2u);  // the stun: URL stays out
  EXPECT_EQ(turn.find("username")->asString(), "1700000600:sim-turn");
  EXPECT_EQ(turn.find("credential")->asString(),
            turnCredential("sim-test-shared-secret", 1700000600, "sim-turn").password);
  EXPECT_EQ(turn.find("expiresAt")->asString(), "2023-11-14T22:23:20Z");
  // The device relays with credentials of its own.
  ASSERT_EQ(m->grant.deviceIceServers.size(), 1u);
  EXPECT_TRUE(m->grant.deviceRelayOnly);
  // Device and ticket credentials differ, so each side holds its own TURN user name.
  EXPECT_NE(m->grant.deviceIceServers[0].username, turn.find("username")->asString());
}

TEST(Mint, ExpiredTurnCredentialsOnOrder) {
  auto minter = Minter::create(defaults());
  ASSERT_TRUE(minter.ok());
  const auto now = WallClock::from_time_t(1700000000);
  // (order, the ticket's expiresAt, the expiry in the sidecar's user name)
  struct Case {
    const char* name;
    std::optional<int64_t> turnTtl, credentialTtl;
    const char* expiresAt;
    const char* username;
  };
  // Case one: a TTL of -60 puts both expiresAt and the user name 60 s before now (1699999940).
  // Case two: the ticket's expiresAt stays at now + 600 while a credential TTL of -60 stamps the
  // user name with now - 60.
  const Case cases[] = {
      {"ticket lists expired credentials", -60, std::nullopt, "2023-11-14T22:12:20Z",
       "1699999940:sim-turn"},
      {"ticket calls stale credentials valid", 600, -60, "2023-11-14T22:23:20Z",
       "1699999940:sim-turn"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MintRequest r;
    r.policy = "TURN_ONLY";
    r.fallbackFromSessionId = "sim-direct";
    r.sessionId = "sim-turn";
    r.turnTtlSeconds = c.turnTtl;
    r.turnCredentialTtlSeconds = c.credentialTtl;
    auto m = minter->mint(r, now);
    ASSERT_TRUE(m.ok()) << m.error().text();
    json::Value ticket = ticketOf(m->connectLine);
    const json::Value& turn = ticket.find("ice_servers")->items().at(0);
    EXPECT_EQ(turn.find("expiresAt")->asString(), c.expiresAt);
    EXPECT_EQ(turn.find("username")->asString(), c.username);
    // The device's own credentials follow the ticket's expiry.
    EXPECT_EQ(m->grant.deviceIceServers.at(0).username.substr(0, 10),
              *c.turnTtl < 0 ? "1699999940" : "1700000600");
  }
}

TEST(Mint, ConnectTokensAreFreshAndShapedLikeACompactJws) {
  auto minter = Minter::create(defaults());
  ASSERT_TRUE(minter.ok());
  // An empty order mints a Direct ticket; two mints in quick succession must still differ in token
  // and stream id.
  auto a = minter->mint({}, WallClock::now());
  auto b = minter->mint({}, WallClock::now());
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(a->grant.connectToken, b->grant.connectToken);
  EXPECT_NE(a->streamId, b->streamId);
  const std::string& token = a->grant.connectToken;
  size_t dots = 0;
  for (char c : token) {
    if (c == '.') {
      ++dots;
    } else {
      EXPECT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << c;
    }
  }
  // Two dots separate three base64url segments, the compact JWS layout.
  EXPECT_EQ(dots, 2u);
  json::Value t = ticketOf(a->connectLine);
  EXPECT_EQ(t.find("connect_token")->asString(), token);
  // A Direct ticket lists STUN only, without credentials.
  const json::Value& stun = t.find("ice_servers")->items().at(0);
  EXPECT_EQ(stun.find("urls")->items().size(), 1u);
  EXPECT_EQ(stun.find("username"), nullptr);
}

TEST(Mint, RefusesOrdersItCannotServe) {
  struct Case {
    const char* name;
    MintRequest order;
    bool withoutSecret = false;
  };
  auto order = [](auto fill) {
    MintRequest r;
    fill(r);
    return r;
  };
  // Each case breaks one rule: connect TTL above 35 s, session above 14400 s, a 30 s TURN TTL
  // counted as ending before the connect window, and policy/fallback mismatches.
  const Case cases[] = {
      {"unknown policy", order([](MintRequest& r) { r.policy = "direct_only"; })},
      {"unknown fault", order([](MintRequest& r) { r.fault = "explode"; })},
      {"unknown strike point", order([](MintRequest& r) {
         r.fault = "drop";
         r.faultAt = "answer";
       })},
      {"a fault that cannot strike at the offer", order([](MintRequest& r) {
         r.fault = "close-channel";
         r.faultAt = "offer";
       })},
      {"TURN without fallback", order([](MintRequest& r) { r.policy = "TURN_ONLY"; })},
      {"Direct with fallback", order([](MintRequest& r) { r.fallbackReason = "ICE_FAILED"; })},
      {"connect TTL over 35 s", order([](MintRequest& r) { r.connectTtlSeconds = 36; })},
      {"session over 4 h", order([](MintRequest& r) { r.sessionTtlSeconds = 14401; })},
      {"TURN credentials end before connect", order([](MintRequest& r) {
         r.policy = "TURN_ONLY";
         r.fallbackFromSessionId = "s";
         r.turnTtlSeconds = 30;
       })},
      {"Direct without STUN",
       order([](MintRequest& r) { r.iceUrls = {"turn:turn.quillop.test:3478"}; })},
      {"TURN without secret", order([](MintRequest& r) {
         r.policy = "TURN_ONLY";
         r.fallbackFromSessionId = "s";
       }),
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MintDefaults d = defaults();
    // Only this case empties the secret, so its TURN order fails for the missing secret alone.
    if (c.withoutSecret) d.turnSecret.clear();
    auto minter = Minter::create(d);
    ASSERT_TRUE(minter.ok());
    auto m = minter->mint(c.order, WallClock::now());
    EXPECT_FALSE(m.ok());
    if (!m.ok()) {
      // A refusal's message must not echo the configured secret.
      EXPECT_EQ(m.error().text().find("sim-test-shared-secret"), std::string::npos);
    }
  }
}

}  // namespace
}  // namespace devsim

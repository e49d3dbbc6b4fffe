/*
 * Drives checkUpgrade over a StreamTable holding one grant for stream st-1, then reads back the
 * UpgradeVerdict: its status, accepted flag, token verdict and describe() record. request() builds
 * a well-formed WebSocket upgrade for st-1. Its subprotocol header lists the protocol entry and
 * then the token entry, and each case changes one thing about it. A token counts only once: the
 * second test sees it reported as reused on a repeat, and as expired once the check time passes
 * its grant.
 */
#include <gtest/gtest.h>

#include "base/json.h"
#include "tools/quillop-device-sim/upgrade_check.h"

namespace devsim {
namespace {

constexpr const char* kToken = "aGVhZGVy.cGF5bG9hZA.c2lnbmF0dXJl";

// A fresh Table per check matters because a matched token is refused as reused afterwards, so a
// shared table would turn every later accepted case into a 401.
struct Table {
  StreamTable streams;
  Table() {
    StreamGrant g;
    g.streamId = "st-1";
    g.connectToken = kToken;
    g.connectExpiresAt = WallClock::now() + std::chrono::seconds(30);
    streams.add(g);
  }
};

UpgradeRequest request(std::string target = "/v1/operator/p2p/st-1",
                       std::string protocols = std::string("quillop.p2p.v1, quillop.jwt.") +
                                               kToken) {
  UpgradeRequest r;
  r.method = "GET";
  r.target = std::move(target);
  r.websocketUpgrade = true;
  r.headers = {{"Host", "gateway.quillop.test"},
               {"Upgrade", "websocket"},
               {"Connection", "Upgrade"},
               {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="},
               {"Sec-WebSocket-Version", "13"}};
  // An empty protocols string leaves the header out altogether, which is the case the table
  // expects to be logged as absent.
  if (!protocols.empty()) r.headers.emplace_back("Sec-WebSocket-Protocol", protocols);
  return r;
}

TEST(UpgradeCheck, RefusesEachBrokenRuleWithItsStatus) {
  struct Case {
    const char* name;
    UpgradeRequest request;
    int status;
    std::string token;  // the token verdict logged
  };
  UpgradeRequest extra = request();
  extra.headers.emplace_back("Authorization", "Bearer x");
  UpgradeRequest twoHeaders = request("/v1/operator/p2p/st-1", "quillop.p2p.v1");
  twoHeaders.headers.emplace_back("Sec-WebSocket-Protocol", std::string("quillop.jwt.") + kToken);
  UpgradeRequest post = request();
  post.method = "POST";
  // Target mismatches expect 404 with an empty token verdict, and a POST expects 400 with none, so
  // the token is not examined there. Subprotocol lists that are reversed, lack the protocol entry
  // or are split over two headers give 400 with unchecked.
  const Case cases[] = {
      {"accepted", request(), 101, "matched"},
      {"another stream", request("/v1/operator/p2p/st-2"), 404, ""},
      {"trailing slash", request("/v1/operator/p2p/st-1/"), 404, ""},
      {"query", request("/v1/operator/p2p/st-1?x=1"), 404, ""},
      {"other prefix", request("/v2/operator/p2p/st-1"), 404, ""},
      {"extra header", extra, 400, ""},
      {"no subprotocols", request("/v1/operator/p2p/st-1", ""), 400, "absent"},
      {"token only", request("/v1/operator/p2p/st-1", std::string("quillop.jwt.") + kToken), 400,
       "unchecked"},
      {"reversed",
       request("/v1/operator/p2p/st-1", std::string("quillop.jwt.") + kToken + ",quillop.p2p.v1"),
       400, "unchecked"},
      {"split over two headers", twoHeaders, 400, "unchecked"},
      {"wrong token", request("/v1/operator/p2p/st-1", "quillop.p2p.v1,quillop.jwt.a.b.c"), 401,
       "mismatched"},
      {"not an upgrade", post, 400, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Table t;
    UpgradeVerdict v = checkUpgrade(c.request, t.streams, WallClock::now());
    EXPECT_EQ(v.status, c.status) << v.reason;
    EXPECT_EQ(v.accepted, c.status == 101);
    EXPECT_EQ(v.token, c.token);
    std::string logged = base::json::write(v.describe(c.request));
    EXPECT_EQ(logged.find(kToken), std::string::npos) << logged;
  }
}

TEST(UpgradeCheck, ATokenServesOnceAndNotAfterItsExpiry) {
  Table t;
  auto now = WallClock::now();
  EXPECT_EQ(checkUpgrade(request(), t.streams, now).token, "matched");
  UpgradeVerdict again = checkUpgrade(request(), t.streams, now);
  EXPECT_EQ(again.status, 401);
  EXPECT_EQ(again.token, "reused");

  Table late;
  // late is built after now was read, so its grant ends a little past now plus 30 seconds; now
  // plus 31 seconds still lands after it.
  UpgradeVerdict expired = checkUpgrade(request(), late.streams, now + std::chrono::seconds(31));
  EXPECT_EQ(expired.status, 401);
  EXPECT_EQ(expired.token, "expired");
}

}  // namespace
}  // namespace devsim

/*
 * Tests rtcConfiguration, which builds an RTC configuration from a SessionTicket. ICE servers are
 * copied in ticket order with password credentials. A TURN ticket maps to relay-only transport and
 * a Direct ticket to kAll. A bad ticket is refused with SDK_INVALID_SESSION and a cause, and the
 * refusal table fixes which check wins when several apply.
 */
#include "p2pcore/policy/ice_config.h"

#include <gtest/gtest.h>

#include "tests/p2pcore/fixtures.h"

namespace p2pcore {
namespace {

TEST(RtcConfiguration, ServersInOrderWithPasswordCredentials) {
  SessionTicket t = testing::turnTicket();
  // Appending a second server after the fixture's one checks that server order is kept. It also
  // checks that a multi-URL list is copied whole and in sequence.
  t.iceServers.push_back(
      {{"turns:turn.quillop.test:443", "turn:turn.quillop.test"}, "u2", "p2", kZeroTime});
  auto config = rtcConfiguration(t);
  ASSERT_TRUE(config.ok()) << config.error().text();
  EXPECT_EQ(config->iceTransportPolicy, IceTransportPolicy::kRelay);
  ASSERT_EQ(config->iceServers.size(), 2u);
  EXPECT_EQ(config->iceServers[0].urls, t.iceServers[0].urls);
  EXPECT_EQ(config->iceServers[0].username, "user-1");
  EXPECT_EQ(config->iceServers[0].credential, "secret-1");
  EXPECT_EQ(config->iceServers[0].credentialType, IceCredentialType::kPassword);
  EXPECT_EQ(config->iceServers[1].urls,
            (std::vector<std::string>{"turns:turn.quillop.test:443", "turn:turn.quillop.test"}));
  EXPECT_EQ(config->iceServers[1].username, "u2");

  // The Direct fixture converts without error and allows all transports.
  auto direct = rtcConfiguration(testing::directTicket());
  ASSERT_TRUE(direct.ok());
  EXPECT_EQ(direct->iceTransportPolicy, IceTransportPolicy::kAll);
}

// Each row uses a bare ticket with only servers and policy set, so the cause names the first
// failing check. Server presence is checked before the policy, even an empty one. URL presence
// comes before scheme, and a bad scheme on a later URL wins over missing credentials. TURN and
// TURNS need both user name and credential. The policy is checked last and must be upper case.
TEST(RtcConfiguration, RefusalsInOrder) {
  // A valid STUN server that needs no credentials, used to get past the server checks.
  const IceServer stun{{"stun:s"}, "", "", kZeroTime};
  const struct {
    const char* name;
    std::vector<IceServer> servers;
    const char* policy;
    const char* cause;
  } cases[] = {
      {"no servers", {}, "DIRECT_ONLY", "ICE servers are required"},
      {"no servers before policy", {}, "", "ICE servers are required"},
      {"no URLs", {stun, IceServer{}}, "DIRECT_ONLY", "ICE server URLs are required"},
      {"stuns",
       {{{"stuns:s"}, "", "", kZeroTime}},
       "DIRECT_ONLY",
       "ICE server URL scheme is invalid"},
      {"capital scheme",
       {{{"STUN:s"}, "", "", kZeroTime}},
       "DIRECT_ONLY",
       "ICE server URL scheme is invalid"},
      {"second server turns without user",
       {stun, {{"turns:t"}, "", "p", kZeroTime}},
       "TURN_ONLY",
       "TURN credentials are required"},
      {"turn without credential",
       {{{"stun:s", "turn:t"}, "u", "", kZeroTime}},
       "DIRECT_ONLY",
       "TURN credentials are required"},
      {"scheme before credentials",
       {{{"turn:t", "http:x"}, "", "", kZeroTime}},
       "TURN_ONLY",
       "ICE server URL scheme is invalid"},
      {"empty policy", {stun}, "", "transport policy is invalid"},
      {"lower-case policy", {stun}, "turn_only", "transport policy is invalid"},
  };
  for (const auto& c : cases) {
    SessionTicket t;
    t.iceServers = c.servers;
    t.transportPolicy = c.policy;
    auto config = rtcConfiguration(t);
    ASSERT_FALSE(config.ok()) << c.name;
    EXPECT_EQ(testing::codeCause(config.error()),
              (testing::CodeCause{"SDK_INVALID_SESSION", c.cause}))
        << c.name;
  }
}

}  // namespace
}  // namespace p2pcore

/*
 * Checks that newClient fills defaults for settings left unset or negative, keeps values the
 * caller gave, and rejects out-of-range or malformed settings with SDK_INVALID_CONFIG and an exact
 * cause. It also checks that the client keeps its own copy of the configuration. Every case starts
 * from minimal(), so only the field under test differs from a configuration that is accepted.
 */
#include "p2pcore/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "tests/p2pcore/fixtures.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using testing::baseConfig;
using testing::codeCause;

// Base fixture plus one trusted ICE host. The "no ICE hosts" row below shows that an empty ICE
// list is refused, so this entry is what lets the unchanged configuration pass.
Config minimal() {
  // A default-constructed profile is passed, so FillsEveryDefault sees the client's own profile
  // default, SOVEREIGN_DIRECT_ONLY, rather than one the fixture chose.
  Config c = baseConfig(ConnectionProfile());
  c.trustedIceHosts = {"stun.quillop.test"};
  return c;
}

// Reads back the stored configuration rather than the input. The TURN fallback policy is the one
// field that stays empty instead of getting a default, and a dial function is installed even
// though none was configured.
TEST(NewClient, FillsEveryDefault) {
  auto client = newClient(minimal());
  // gtest evaluates the streamed message only when the assertion fails, so error() is called only
  // on a failed result.
  ASSERT_TRUE(client.ok()) << client.error().text();
  const Config& c = (*client)->config();
  EXPECT_EQ(c.profile, "SOVEREIGN_DIRECT_ONLY");
  EXPECT_TRUE(c.logger != nullptr);
  EXPECT_EQ(c.connectTimeout, 15s);
  EXPECT_EQ(c.directConnectTimeout, 8s);
  EXPECT_EQ(c.requestTimeout, 60s);
  EXPECT_EQ(c.connectAttempts, 1);
  EXPECT_EQ(c.retryMinimum, 250ms);
  EXPECT_EQ(c.eventBuffer, 32);
  EXPECT_EQ(c.maxInFlight, 64);
  // The default of 33,554,432 lies inside the accepted range of 16,777,216 to 268,435,456 that
  // BoundsAndRuleOrder pins.
  EXPECT_EQ(c.maxBufferedResponseBody, 33'554'432);
  // This field is unsigned, hence the u suffix, so the negative-value test cannot set it. Its
  // default of 1,048,576 lies inside the accepted range of 65,536 to 67,108,864.
  EXPECT_EQ(c.maxDataChannelBuffer, 1'048'576u);
  EXPECT_TRUE(c.turnFallbackPolicy.empty());
  EXPECT_TRUE((*client)->dialSession != nullptr);
}

// Negative durations and counts are treated like unset ones and replaced by the same defaults
// listed above. The second half shows that a positive value below the default, such as a 2s Direct
// budget or an event buffer of 7, is kept as given rather than raised.
TEST(NewClient, NegativeValuesTakeDefaultsAndGivenValuesStay) {
  Config in = minimal();
  in.connectTimeout = -1s;
  in.directConnectTimeout = -1s;
  in.requestTimeout = -1s;
  in.connectAttempts = -3;
  in.retryMinimum = -1ms;
  in.eventBuffer = -1;
  in.maxInFlight = -1;
  in.maxBufferedResponseBody = -1;
  auto client = newClient(in);
  ASSERT_TRUE(client.ok());
  const Config& c = (*client)->config();
  EXPECT_EQ(c.connectTimeout, 15s);
  EXPECT_EQ(c.directConnectTimeout, 8s);
  EXPECT_EQ(c.requestTimeout, 60s);
  EXPECT_EQ(c.connectAttempts, 1);
  EXPECT_EQ(c.retryMinimum, 250ms);
  EXPECT_EQ(c.eventBuffer, 32);
  EXPECT_EQ(c.maxInFlight, 64);
  EXPECT_EQ(c.maxBufferedResponseBody, 33'554'432);

  in = minimal();
  in.directConnectTimeout = 2s;
  in.eventBuffer = 7;
  auto kept = newClient(in);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)->config().directConnectTimeout, 2s);
  EXPECT_EQ((*kept)->config().eventBuffer, 7);
}

// Each row changes one field and names the expected cause, or nullptr when the change must be
// accepted. Paired rows pin each inclusive bound: 5/6 attempts, 16/17 gateway hosts, 64/65 ICE
// hosts, 253/254-byte entries after trimming, 4096/4097 events and 1024/1025 in flight. Entries
// are trimmed before they are checked, so padding is fine but a blank entry is not. Wildcards,
// user info, URLs, queries and fragments are refused.
TEST(NewClient, BoundsAndRuleOrder) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    const char* cause;  // nullptr: accepted
  } cases[] = {
      {"no provider", [](Config& c) { c.sessions.reset(); }, "session provider is required"},
      {"no provider wins over bad profile",
       [](Config& c) {
         // Two rules are broken at once. The missing provider must be the one reported, so the
         // provider check runs before the profile check.
         c.sessions.reset();
         c.profile = "bogus";
       },
       "session provider is required"},
      {"lower-case profile", [](Config& c) { c.profile = "sovereign_direct_only"; },
       "connection profile is invalid"},
      {"fallback lower-case",
       [](Config& c) {
         // Profile and policy names are compared exactly. The lower-case spelling of a valid
         // policy is refused even under the one profile that allows fallback.
         c.profile = ConnectionProfile::kRemoteopsCompatibility;
         c.turnFallbackPolicy = "on_direct_unavailable";
       },
       "TURN fallback policy is invalid"},
      {"fallback under remoteops",
       [](Config& c) {
         // TURN fallback is accepted only under the compatibility profile; the next row shows the
         // sovereign profile refusing the same policy.
         c.profile = ConnectionProfile::kRemoteopsCompatibility;
         c.turnFallbackPolicy = TurnFallbackPolicy::kOnDirectUnavailable;
       },
       nullptr},
      {"fallback under sovereign",
       [](Config& c) { c.turnFallbackPolicy = TurnFallbackPolicy::kOnDirectUnavailable; },
       "SOVEREIGN_DIRECT_ONLY does not permit TURN fallback"},
      {"5 attempts", [](Config& c) { c.connectAttempts = 5; }, nullptr},
      {"6 attempts", [](Config& c) { c.connectAttempts = 6; },
       "connect attempts cannot exceed five"},
      {"6 attempts before empty hosts",
       [](Config& c) {
         // With too many attempts and an empty host list at once, the attempts cause is reported,
         // so that rule is checked before the host rules.
         c.connectAttempts = 6;
         c.trustedGatewayHosts.clear();
       },
       "connect attempts cannot exceed five"},
      {"no gateway hosts", [](Config& c) { c.trustedGatewayHosts.clear(); },
       "trusted Gateway and ICE hosts are required"},
      {"no ICE hosts", [](Config& c) { c.trustedIceHosts.clear(); },
       "trusted Gateway and ICE hosts are required"},
      {"16 gateway hosts",
       [](Config& c) { c.trustedGatewayHosts = std::vector<std::string>(16, "gw.example"); },
       nullptr},
      {"17 gateway hosts",
       [](Config& c) { c.trustedGatewayHosts = std::vector<std::string>(17, "gw.example"); },
       "trusted host allowlist is invalid"},
      {"64 ICE hosts",
       [](Config& c) { c.trustedIceHosts = std::vector<std::string>(64, "ice.example"); }, nullptr},
      {"65 ICE hosts",
       [](Config& c) { c.trustedIceHosts = std::vector<std::string>(65, "ice.example"); },
       "trusted host allowlist is invalid"},
      {"entry with spaces", [](Config& c) { c.trustedGatewayHosts = {"  gw.example \t"}; },
       nullptr},
      {"entry of 253 bytes", [](Config& c) { c.trustedIceHosts = {std::string(253, 'a')}; },
       nullptr},
      {"entry of 254 bytes after trimming",
       [](Config& c) { c.trustedIceHosts = {" " + std::string(254, 'a') + " "}; },
       "trusted host allowlist is invalid"},
      {"entry of spaces only", [](Config& c) { c.trustedGatewayHosts = {"   "}; },
       "trusted host allowlist is invalid"},
      {"wildcard", [](Config& c) { c.trustedIceHosts = {"*.example"}; },
       "trusted host allowlist is invalid"},
      {"user info", [](Config& c) { c.trustedGatewayHosts = {"u@gw.example"}; },
       "trusted host allowlist is invalid"},
      {"URL", [](Config& c) { c.trustedGatewayHosts = {"wss://gw.example/"}; },
       "trusted host allowlist is invalid"},
      {"query or fragment",
       [](Config& c) {
         // Each entry alone would be refused; the whole list fails with one cause.
         c.trustedIceHosts = {"a?b", "c#d"};
       },
       "trusted host allowlist is invalid"},
      {"event buffer 4096", [](Config& c) { c.eventBuffer = 4096; }, nullptr},
      {"event buffer 4097", [](Config& c) { c.eventBuffer = 4097; }, "event buffer is too large"},
      {"in flight 1024", [](Config& c) { c.maxInFlight = 1024; }, nullptr},
      {"in flight 1025", [](Config& c) { c.maxInFlight = 1025; },
       "maximum in-flight requests is too large"},
      {"response buffer 16777215", [](Config& c) { c.maxBufferedResponseBody = 16'777'215; },
       "response buffer limit is outside the supported range"},
      {"response buffer 16777216", [](Config& c) { c.maxBufferedResponseBody = 16'777'216; },
       nullptr},
      {"response buffer 268435456", [](Config& c) { c.maxBufferedResponseBody = 268'435'456; },
       nullptr},
      {"response buffer 268435457", [](Config& c) { c.maxBufferedResponseBody = 268'435'457; },
       "response buffer limit is outside the supported range"},
      {"DataChannel buffer 65535", [](Config& c) { c.maxDataChannelBuffer = 65'535; },
       "DataChannel buffer limit is outside the supported range"},
      {"DataChannel buffer 65536", [](Config& c) { c.maxDataChannelBuffer = 65'536; }, nullptr},
      {"DataChannel buffer 67108864", [](Config& c) { c.maxDataChannelBuffer = 67'108'864; },
       nullptr},
      {"DataChannel buffer 67108865", [](Config& c) { c.maxDataChannelBuffer = 67'108'865; },
       "DataChannel buffer limit is outside the supported range"},
  };
  // Each row starts from a fresh minimal(), so no change leaks into the next row. A rejection must
  // match both the code and the exact cause text.
  for (const auto& c : cases) {
    Config config = minimal();
    c.change(config);
    auto client = newClient(config);
    if (c.cause == nullptr) {
      EXPECT_TRUE(client.ok()) << c.name << ": " << client.error().text();
    } else {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(codeCause(client.error()), (testing::CodeCause{"SDK_INVALID_CONFIG", c.cause}))
          << c.name;
    }
  }
}

// Appending to the caller's vector after newClient leaves the client's list at one entry, so the
// client holds a separate copy. The stored entry keeps its spaces, capitals and trailing dot, so
// the trimming seen in the length rows applies only while validating.
TEST(NewClient, KeepsItsOwnCopyAndEntriesUnchanged) {
  Config in = minimal();
  in.trustedGatewayHosts = {" GW.Example. "};
  auto client = newClient(in);
  ASSERT_TRUE(client.ok());
  in.trustedGatewayHosts.push_back("other.example");
  ASSERT_EQ((*client)->config().trustedGatewayHosts.size(), 1u);
  EXPECT_EQ((*client)->config().trustedGatewayHosts[0], " GW.Example. ");
}

}  // namespace
}  // namespace p2pcore

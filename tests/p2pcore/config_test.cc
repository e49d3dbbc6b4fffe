#include "p2pcore/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using testing::baseConfig;
using testing::codeCause;

Config minimal() {
  Config c = baseConfig(ConnectionProfile());
  c.TrustedICEHosts = {"stun.quillop.test"};
  return c;
}

TEST(New, FillsEveryDefault) {
  auto client = New(minimal());
  ASSERT_TRUE(client.ok()) << client.error().text();
  const Config& c = (*client)->config();
  EXPECT_EQ(c.Profile, "SOVEREIGN_DIRECT_ONLY");
  EXPECT_TRUE(c.Logger != nullptr);
  EXPECT_EQ(c.ConnectTimeout, 15s);
  EXPECT_EQ(c.DirectConnectTimeout, 8s);
  EXPECT_EQ(c.RequestTimeout, 60s);
  EXPECT_EQ(c.ConnectAttempts, 1);
  EXPECT_EQ(c.RetryMinimum, 250ms);
  EXPECT_EQ(c.EventBuffer, 32);
  EXPECT_EQ(c.MaxInFlight, 64);
  EXPECT_EQ(c.MaxBufferedResponseBody, 33'554'432);
  EXPECT_EQ(c.MaxDataChannelBuffer, 1'048'576u);
  EXPECT_TRUE(c.TURNFallbackPolicy.empty());
  EXPECT_TRUE((*client)->dialSession != nullptr);
}

TEST(New, NegativeValuesTakeDefaultsAndGivenValuesStay) {
  Config in = minimal();
  in.ConnectTimeout = -1s;
  in.DirectConnectTimeout = -1s;
  in.RequestTimeout = -1s;
  in.ConnectAttempts = -3;
  in.RetryMinimum = -1ms;
  in.EventBuffer = -1;
  in.MaxInFlight = -1;
  in.MaxBufferedResponseBody = -1;
  auto client = New(in);
  ASSERT_TRUE(client.ok());
  const Config& c = (*client)->config();
  EXPECT_EQ(c.ConnectTimeout, 15s);
  EXPECT_EQ(c.DirectConnectTimeout, 8s);
  EXPECT_EQ(c.RequestTimeout, 60s);
  EXPECT_EQ(c.ConnectAttempts, 1);
  EXPECT_EQ(c.RetryMinimum, 250ms);
  EXPECT_EQ(c.EventBuffer, 32);
  EXPECT_EQ(c.MaxInFlight, 64);
  EXPECT_EQ(c.MaxBufferedResponseBody, 33'554'432);

  in = minimal();
  in.DirectConnectTimeout = 2s;
  in.EventBuffer = 7;
  auto kept = New(in);
  ASSERT_TRUE(kept.ok());
  EXPECT_EQ((*kept)->config().DirectConnectTimeout, 2s);
  EXPECT_EQ((*kept)->config().EventBuffer, 7);
}

TEST(New, BoundsAndRuleOrder) {
  const struct {
    const char* name;
    std::function<void(Config&)> change;
    const char* cause;  // nullptr: accepted
  } cases[] = {
      {"no provider", [](Config& c) { c.Sessions.reset(); }, "session provider is required"},
      {"no provider wins over bad profile",
       [](Config& c) {
         c.Sessions.reset();
         c.Profile = "bogus";
       },
       "session provider is required"},
      {"lower-case profile", [](Config& c) { c.Profile = "sovereign_direct_only"; },
       "connection profile is invalid"},
      {"fallback lower-case",
       [](Config& c) {
         c.Profile = ConnectionProfile::REMOTEOPS_COMPATIBILITY;
         c.TURNFallbackPolicy = "on_direct_unavailable";
       },
       "TURN fallback policy is invalid"},
      {"fallback under remoteops",
       [](Config& c) {
         c.Profile = ConnectionProfile::REMOTEOPS_COMPATIBILITY;
         c.TURNFallbackPolicy = TURNFallbackPolicy::ON_DIRECT_UNAVAILABLE;
       },
       nullptr},
      {"fallback under sovereign",
       [](Config& c) { c.TURNFallbackPolicy = TURNFallbackPolicy::ON_DIRECT_UNAVAILABLE; },
       "SOVEREIGN_DIRECT_ONLY does not permit TURN fallback"},
      {"5 attempts", [](Config& c) { c.ConnectAttempts = 5; }, nullptr},
      {"6 attempts", [](Config& c) { c.ConnectAttempts = 6; },
       "connect attempts cannot exceed five"},
      {"6 attempts before empty hosts",
       [](Config& c) {
         c.ConnectAttempts = 6;
         c.TrustedGatewayHosts.clear();
       },
       "connect attempts cannot exceed five"},
      {"no gateway hosts", [](Config& c) { c.TrustedGatewayHosts.clear(); },
       "trusted Gateway and ICE hosts are required"},
      {"no ICE hosts", [](Config& c) { c.TrustedICEHosts.clear(); },
       "trusted Gateway and ICE hosts are required"},
      {"16 gateway hosts",
       [](Config& c) { c.TrustedGatewayHosts = std::vector<std::string>(16, "gw.example"); },
       nullptr},
      {"17 gateway hosts",
       [](Config& c) { c.TrustedGatewayHosts = std::vector<std::string>(17, "gw.example"); },
       "trusted host allowlist is invalid"},
      {"64 ICE hosts",
       [](Config& c) { c.TrustedICEHosts = std::vector<std::string>(64, "ice.example"); }, nullptr},
      {"65 ICE hosts",
       [](Config& c) { c.TrustedICEHosts = std::vector<std::string>(65, "ice.example"); },
       "trusted host allowlist is invalid"},
      {"entry with spaces", [](Config& c) { c.TrustedGatewayHosts = {"  gw.example \t"}; },
       nullptr},
      {"entry of 253 bytes", [](Config& c) { c.TrustedICEHosts = {std::string(253, 'a')}; },
       nullptr},
      {"entry of 254 bytes after trimming",
       [](Config& c) { c.TrustedICEHosts = {" " + std::string(254, 'a') + " "}; },
       "trusted host allowlist is invalid"},
      {"entry of spaces only", [](Config& c) { c.TrustedGatewayHosts = {"   "}; },
       "trusted host allowlist is invalid"},
      {"wildcard", [](Config& c) { c.TrustedICEHosts = {"*.example"}; },
       "trusted host allowlist is invalid"},
      {"user info", [](Config& c) { c.TrustedGatewayHosts = {"u@gw.example"}; },
       "trusted host allowlist is invalid"},
      {"URL", [](Config& c) { c.TrustedGatewayHosts = {"wss://gw.example/"}; },
       "trusted host allowlist is invalid"},
      {"query or fragment",
       [](Config& c) {
         c.TrustedICEHosts = {"a?b", "c#d"};
       },
       "trusted host allowlist is invalid"},
      {"event buffer 4096", [](Config& c) { c.EventBuffer = 4096; }, nullptr},
      {"event buffer 4097", [](Config& c) { c.EventBuffer = 4097; }, "event buffer is too large"},
      {"in flight 1024", [](Config& c) { c.MaxInFlight = 1024; }, nullptr},
      {"in flight 1025", [](Config& c) { c.MaxInFlight = 1025; },
       "maximum in-flight requests is too large"},
      {"response buffer 16777215", [](Config& c) { c.MaxBufferedResponseBody = 16'777'215; },
       "response buffer limit is outside the supported range"},
      {"response buffer 16777216", [](Config& c) { c.MaxBufferedResponseBody = 16'777'216; },
       nullptr},
      {"response buffer 268435456", [](Config& c) { c.MaxBufferedResponseBody = 268'435'456; },
       nullptr},
      {"response buffer 268435457", [](Config& c) { c.MaxBufferedResponseBody = 268'435'457; },
       "response buffer limit is outside the supported range"},
      {"DataChannel buffer 65535", [](Config& c) { c.MaxDataChannelBuffer = 65'535; },
       "DataChannel buffer limit is outside the supported range"},
      {"DataChannel buffer 65536", [](Config& c) { c.MaxDataChannelBuffer = 65'536; }, nullptr},
      {"DataChannel buffer 67108864", [](Config& c) { c.MaxDataChannelBuffer = 67'108'864; },
       nullptr},
      {"DataChannel buffer 67108865", [](Config& c) { c.MaxDataChannelBuffer = 67'108'865; },
       "DataChannel buffer limit is outside the supported range"},
  };
  for (const auto& c : cases) {
    Config config = minimal();
    c.change(config);
    auto client = New(config);
    if (c.cause == nullptr) {
      EXPECT_TRUE(client.ok()) << c.name << ": " << client.error().text();
    } else {
      ASSERT_FALSE(client.ok()) << c.name;
      EXPECT_EQ(codeCause(client.error()), (testing::CodeCause{"SDK_INVALID_CONFIG", c.cause}))
          << c.name;
    }
  }
}

TEST(New, KeepsItsOwnCopyAndEntriesUnchanged) {
  Config in = minimal();
  in.TrustedGatewayHosts = {" GW.Example. "};
  auto client = New(in);
  ASSERT_TRUE(client.ok());
  in.TrustedGatewayHosts.push_back("other.example");
  ASSERT_EQ((*client)->config().TrustedGatewayHosts.size(), 1u);
  EXPECT_EQ((*client)->config().TrustedGatewayHosts[0], " GW.Example. ");
}

}  // namespace
}  // namespace p2pcore

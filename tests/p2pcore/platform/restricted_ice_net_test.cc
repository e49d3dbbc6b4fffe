/*
 * Checks the restricted ICE networking layer. restrictedIceHosts pulls normalised host names from
 * server URLs. RestrictedIceResolver wraps a platform resolver and refuses answers for those hosts
 * that hold any non-public address, and reject applies the same check to an address text and one
 * IP. iceAgentConfiguration copies servers and policy into the stack configuration, installs the
 * restricted resolver and takes one interface snapshot when built. Fakes replace the platform
 * resolver and interface enumerator so calls can be counted and failures forced.
 */
#include "p2pcore/platform/restricted_ice_net.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "base/log.h"

namespace p2pcore {
namespace {

// The exact refusal text, compared in full so that a platform error cannot pass for a refusal.
const char kRefused[] = "ICE endpoint resolved to a non-public address";

// make_address without an error_code argument throws on bad text, so a typo in a table fails the
// test at once.
boost::asio::ip::address ip(const char* text) {
  return boost::asio::ip::make_address(text);
}

// Answers from a table and records every name asked for.
class FakeResolver final : public rtc::ice::Resolver {
 public:
  explicit FakeResolver(std::map<std::string, std::vector<boost::asio::ip::address>> answers)
      : answers_(std::move(answers)) {}
  base::Result<std::vector<boost::asio::ip::address>> resolve(const std::string& host,
                                                              uint16_t) override {
    // The lock keeps concurrent resolve calls from racing on asked, and the tests read asked only
    // after their calls return.
    std::lock_guard lock(mu_);
    asked.push_back(host);
    auto it = answers_.find(host);
    if (it == answers_.end()) return base::Error::make("no such host");
    return it->second;
  }
  std::vector<std::string> asked;

 private:
  std::mutex mu_;
  std::map<std::string, std::vector<boost::asio::ip::address>> answers_;
};

// Reports one interface, or fails when built with fail set. calls counts enumerations so a test
// can show the configuration took a single snapshot.
class FakeInterfaces final : public rtc::ice::InterfaceEnumerator {
 public:
  explicit FakeInterfaces(bool fail) : fail_(fail) {}
  base::Result<std::vector<rtc::ice::NetworkAddress>> enumerate() override {
    ++calls;
    if (fail_) return base::Error::make("netlink unavailable");
    return std::vector<rtc::ice::NetworkAddress>{{"eth0", ip("203.0.113.7")}};
  }
  int calls = 0;

 private:
  bool fail_;
};

TEST(RestrictedICEHosts, NormalisedHostsOfReadableURLs) {
  const std::vector<IceServer> servers = {
      {{"stun:Stun.Quillop.Test.:3478", "stun:[2001:DB8::5]"}, "", "", kZeroTime},
      {{"turns:turn.quillop.test:443?transport=tcp", "stun:2001:db8::9", "stun"},
       "u",
       "p",
       kZeroTime},
  };
  // Traced, the first URL loses its capitals and trailing dot, the bracketed IPv6 host loses
  // brackets and capitals, and the turns URL loses its port and query. The unbracketed IPv6 URL
  // and the bare "stun" yield no host, and an empty list yields an empty set.
  EXPECT_EQ(restrictedIceHosts(servers),
            (std::set<std::string>{"stun.quillop.test", "2001:db8::5", "turn.quillop.test"}));
  EXPECT_TRUE(restrictedIceHosts({}).empty());
}

TEST(RestrictedIceResolver, RefusesTicketHostsOnNonPublicAddresses) {
  const std::string turn = "turn.quillop.test";
  const struct {
    const char* name;
    std::string host;
    std::vector<boost::asio::ip::address> answer;
    bool refused;
  } cases[] = {
      {"private", turn, {ip("192.168.1.10")}, true},
      {"shared address space", turn, {ip("100.64.0.1")}, true},
      {"mapped private", turn, {ip("::ffff:10.0.0.1")}, true},
      {"loopback v6", turn, {ip("::1")}, true},
      {"one private among public", turn, {ip("198.51.100.4"), ip("10.1.2.3")}, true},
      {"no address", turn, {}, true},
      {"public", turn, {ip("198.51.100.4"), ip("2001:db8::4")}, false},
      {"upper case and trailing dot", "TURN.Quillop.Test.", {ip("192.168.1.10")}, true},
      {"other name private", "device.lan", {ip("192.168.1.10")}, false},
  };
  for (const auto& c : cases) {
    auto platform = std::make_shared<FakeResolver>(
        std::map<std::string, std::vector<boost::asio::ip::address>>{{c.host, c.answer}});
    // Only the TURN name is restricted, and it matches after lower-casing and dropping a trailing
    // dot. One non-public address among public ones, or an empty answer, is refused. An
    // unrestricted name with a private answer passes untouched.
    RestrictedIceResolver resolver(platform, {turn});
    auto got = resolver.resolve(c.host, 3478);
    if (c.refused) {
      ASSERT_FALSE(got.ok()) << c.name;
      EXPECT_EQ(got.error().text(), kRefused) << c.name;
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(*got, c.answer) << c.name;
    }
  }
}

// The empty table makes the platform lookup fail, and that error comes back as is rather than as
// the refusal text.
TEST(RestrictedIceResolver, PlatformErrorUnchanged) {
  RestrictedIceResolver resolver(
      std::make_shared<FakeResolver>(
          std::map<std::string, std::vector<boost::asio::ip::address>>{}),
      {"turn.quillop.test"});
  auto got = resolver.resolve("turn.quillop.test", 3478);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ(got.error().text(), "no such host");
}

TEST(RestrictedIceResolver, RejectSplitsAndNormalisesTheAddressText) {
  // reject takes the IP directly, so these cases run without a platform resolver. The set mixes a
  // name and an IPv6 literal to cover both bracket forms.
  RestrictedIceResolver resolver(nullptr, {"turn.quillop.test", "2001:db8::5"});
  const struct {
    const char* address;
    const char* ip;
    bool rejected;
  } cases[] = {
      {"turn.quillop.test:3478", "192.168.1.10", true},
      {"[TURN.quillop.test.]:3478", "192.168.1.10", true},
      {"[turn.quillop.test]", "192.168.1.10", true},  // no port: the whole text is the host
      {"turn.quillop.test", "100.64.0.1", true},
      {"turn.quillop.test:3478", "203.0.113.9", false},
      {"[2001:DB8::5]:3478", "fe80::1", true},
      {"2001:db8::5", "fc00::1", true},
      {"stun.quillop.test:3478", "10.0.0.1", false},
      {"turn.quillop.test.evil:3478", "10.0.0.1", false},
  };
  for (const auto& c : cases) {
    // Hosts match exactly after normalising, so a name that only begins with a restricted host,
    // like the ".evil" one, is not checked and its private IP passes.
    EXPECT_EQ(resolver.reject(c.address, ip(c.ip)), c.rejected) << c.address << " " << c.ip;
  }
}

TEST(ICEAgentConfiguration, ServersPolicyAndRestrictedResolver) {
  const std::vector<IceServer> ticketServers = {
      {{"turn:turn.quillop.test:3478"}, "user-1", "secret-1", kZeroTime}};
  RtcConfiguration config;
  config.iceServers = {{{"turn:turn.quillop.test:3478"}, "user-1", "secret-1"}};
  config.iceTransportPolicy = IceTransportPolicy::kRelay;
  auto platform =
      std::make_shared<FakeResolver>(std::map<std::string, std::vector<boost::asio::ip::address>>{
          {"turn.quillop.test", {ip("192.168.1.10")}}, {"peer.lan", {ip("192.168.1.11")}}});
  auto interfaces = std::make_shared<FakeInterfaces>(false);

  base::log::Capture capture;
  rtc::Configuration out = iceAgentConfiguration(ticketServers, config, {platform, interfaces});
  EXPECT_TRUE(capture.lines().empty());
  EXPECT_EQ(out.iceTransportPolicy, rtc::ice::TransportPolicy::kRelay);
  ASSERT_EQ(out.iceServers.size(), 1u);
  EXPECT_EQ(out.iceServers[0].urls, config.iceServers[0].urls);
  EXPECT_EQ(out.iceServers[0].username, "user-1");
  EXPECT_EQ(out.iceServers[0].credential, "secret-1");
  EXPECT_FALSE(out.acceptRemoteChannels) << "a session uses only the channel it creates";

  ASSERT_TRUE(out.resolver);
  // The restricted TURN name resolves to a private address and is refused, while the unrestricted
  // name's private answer is returned. Both names still reach the platform resolver, so the check
  // runs on its answers.
  auto refused = out.resolver->resolve("turn.quillop.test", 3478);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), kRefused);
  EXPECT_TRUE(out.resolver->resolve("peer.lan", 9).ok());
  EXPECT_EQ(platform->asked, (std::vector<std::string>{"turn.quillop.test", "peer.lan"}));

  // Enumerated once, when built; the agent sees that list.
  ASSERT_TRUE(out.interfaces);
  auto seen = out.interfaces->enumerate();
  ASSERT_TRUE(seen.ok());
  ASSERT_EQ(seen->size(), 1u);
  EXPECT_EQ((*seen)[0].address, ip("203.0.113.7"));
  // calls stays at 1 after the agent's own enumerate, so that call was served from the list taken
  // at build time.
  EXPECT_EQ(interfaces->calls, 1);

  // A second build maps kAll through, so the policy is read on each build.
  config.iceTransportPolicy = IceTransportPolicy::kAll;
  EXPECT_EQ(iceAgentConfiguration(ticketServers, config, {platform, interfaces}).iceTransportPolicy,
            rtc::ice::TransportPolicy::kAll);
}

// When enumeration fails, the configuration still carries an interfaces source. It reports success
// with an empty list, and a warning is logged for each configuration built.
TEST(NewPeerConnection, EnumerationFailureWarnsOnceAndStillBuilds) {
  const std::vector<IceServer> servers = {{{"stun:stun.quillop.test"}, "", "", kZeroTime}};
  RtcConfiguration config;
  config.iceServers = {{{"stun:stun.quillop.test"}, "", ""}};
  auto interfaces = std::make_shared<FakeInterfaces>(true);
  IcePlatform platform{std::make_shared<FakeResolver>(
                           std::map<std::string, std::vector<boost::asio::ip::address>>{}),
                       interfaces};

  base::log::Capture capture;
  rtc::Configuration agent = iceAgentConfiguration(servers, config, platform);
  auto none = agent.interfaces->enumerate();
  ASSERT_TRUE(none.ok());
  EXPECT_TRUE(none->empty());

  auto pc = newPeerConnection(servers, config, platform);
  ASSERT_TRUE(pc.ok()) << pc.error().text();
  ASSERT_TRUE(*pc);
  (*pc)->close();

  auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);  // one per configuration built
  for (const auto& line : lines) {
    EXPECT_NE(line.find(" WARN P2P ICE local interface enumeration unavailable; using "
                        "server-reflexive candidates only stage=ice_interface_enumeration\n"),
              std::string::npos)
        << line;
  }
}

}  // namespace
}  // namespace p2pcore

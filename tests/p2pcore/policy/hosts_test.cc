/*
 * Table-driven tests pin down the host rules used by endpoint policy. normalizeEndpointHost trims
 * white space, strips brackets and lower-cases a host. trustedHost compares a host by exact text
 * against an allow list that is normalised the same way. privateIp classifies parsed addresses,
 * and privateEndpoint classifies host text that may be a local name, a zoned literal or a
 * bracketed literal. iceEndpointHost pulls the host out of a STUN or TURN URL, or returns a fixed
 * error text.
 */
#include "p2pcore/policy/hosts.h"

#include <gtest/gtest.h>

namespace p2pcore {
namespace {

// Each pair is input, then expected output. Brackets are removed only after trimming, and stray
// brackets at either end go even when unpaired or reversed. Only one trailing dot is removed per
// call, and the empty string stays empty.
TEST(Hosts, Normalize) {
  const std::pair<const char*, const char*> cases[] = {
      {"GW.Quillop.Test.", "gw.quillop.test"},
      {"  gw.quillop.test\t\n", "gw.quillop.test"},
      {"[::1]", "::1"},
      {"[[fe80::1]]", "fe80::1"},
      {"]a[", "a"},
      {"a.b..", "a.b."},                 // only one trailing dot goes
      {"\xc2\xa0GW\xe3\x80\x80", "gw"},  // Unicode white space
      {"\xc3\x84.example", "\xc3\xa4.example"},
      {"", ""},
      {" [ x ] ", " x "},  // brackets come off after trimming; inner spaces stay
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalizeEndpointHost(in), out) << in;
}

TEST(Hosts, Trusted) {
  // The allow list is written with spaces, capitals, a trailing dot and brackets. A match
  // therefore succeeds only if both sides are normalised alike. The host with two trailing dots
  // fails because it keeps one dot after normalising, so it no longer equals the list entry.
  const std::vector<std::string> allow = {" GW.quillop.test. ", "[2001:DB8::1]"};
  const struct {
    const char* host;
    bool trusted;
  } cases[] = {
      {"gw.quillop.test", true},    {"GW.QUILLOP.TEST.", true},   {"2001:db8::1", true},
      {"[2001:db8::1]", true},      {"2001:db8:0::1", false},  // text, not address, comparison
      {"gw.quillop.test..", false}, {"x.gw.quillop.test", false}, {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(trustedHost(c.host, allow), c.trusted) << c.host;
  // An empty allow list trusts nothing, even a host that matched in the table above.
  EXPECT_FALSE(trustedHost("gw.quillop.test", {}));
}

TEST(Hosts, PrivateIPRanges) {
  const struct {
    const char* address;
    bool isPrivate;
  } cases[] = {
      {"10.0.0.0", true},
      {"10.255.255.255", true},
      {"11.0.0.0", false},
      {"172.15.255.255", false},
      {"172.16.0.0", true},
      {"172.31.255.255", true},
      {"172.32.0.0", false},
      {"192.168.1.10", true},
      {"192.169.0.0", false},
      {"127.0.0.1", true},
      {"127.255.255.254", true},
      {"169.254.1.1", true},
      {"169.255.0.0", false},
      {"224.0.0.251", true},
      {"239.255.255.255", true},
      {"240.0.0.0", false},
      {"0.0.0.0", true},
      {"0.0.0.1", false},
      {"100.64.0.1", true},
      {"100.127.255.255", true},
      {"100.63.255.255", false},
      {"100.128.0.0", false},
      {"203.0.113.7", false},
      {"198.51.100.1", false},
      {"8.8.8.8", false},
      {"255.255.255.255", false},
      {"fc00::1", true},
      {"fdff:ffff::1", true},
      {"fe00::1", false},
      {"::1", true},
      {"::", true},
      {"::2", false},
      {"fe80::1", true},
      {"febf:ffff::1", true},
      {"fec0::1", false},
      {"ff02::1", true},
      {"ff12::1", true},
      {"ff32::fb", true},
      {"ff05::2", true},
      {"ff0e::1", true},
      {"2001:db8::1", false},
      {"2606:4700::1111", false},
      {"::ffff:10.0.0.1", true},
      {"::ffff:100.64.0.1", true},
      {"::ffff:127.0.0.1", true},
      {"::ffff:0.0.0.0", true},
      {"::ffff:203.0.113.7", false},
      {"::10.0.0.1", false},
      {"64:ff9b::a00:1", false},
  };
  for (const auto& c : cases) {
    auto a = base::ip::parse(c.address);
    // ASSERT stops this row on a parse failure, so every address in the table must be syntax
    // base::ip::parse accepts. A failure here means a bad table row, not a wrong privateIp
    // verdict.
    ASSERT_TRUE(a.has_value()) << c.address;
    EXPECT_EQ(privateIp(*a), c.isPrivate) << c.address;
  }
}

// Local names match whole or as a dot-separated suffix, so a label boundary is required:
// notlocalhost and myhome.arpa are public. Surrounding spaces and brackets are removed and a zone
// after '%' is dropped before the address test. Text that parses as neither an address nor a local
// name is not private.
TEST(Hosts, PrivateEndpoint) {
  const struct {
    const char* host;
    bool isPrivate;
  } cases[] = {
      {"localhost", true},
      {"LOCALHOST.", true},
      {"app.localhost", true},
      {"printer.local", true},
      {"local", true},
      {"localdomain", true},
      {"x.localdomain", true},
      {"home.arpa", true},
      {"nas.home.arpa", true},
      {"notlocalhost", false},
      {"local.example", false},
      {"homearpa", false},
      {"myhome.arpa", false},
      {"LOCALDOMA\xc4\xb0N", true},  // U+0130 lower-cases to ASCII i
      {"gw.quillop.test", false},
      {"[::1]", true},
      {"[::ffff:127.0.0.1]", true},
      {"fe80::1%eth0", true},
      {"2001:db8::1%eth0", false},
      {"10.0.0.1%x", true},  // the text before the last '%' decides
      {"%10.0.0.1", false},  // a leading '%' is not a zone
      {"a%b%10.0.0.1", false},
      {"010.0.0.1", false},  // leading zeros: not an address, not a local name
      {"203.0.113.7", false},
      {" 192.168.0.1 ", true},
  };
  for (const auto& c : cases) EXPECT_EQ(privateEndpoint(c.host), c.isPrivate) << c.host;
}

// Rows show that the host keeps its original case and loses its IPv6 brackets. An unbracketed host
// with two or more colons is refused. User info, a path or a fragment is refused, while characters
// after '?' are not examined. The whole URL may be at most 2048 bytes: 'stun:' (5 bytes) plus 2043
// letters passes, and one more letter fails.
TEST(Hosts, IceEndpointHost) {
  const struct {
    std::string url;
    std::string host;  // when `error` is null
    const char* error;
  } cases[] = {
      {"stun:stun.quillop.test", "stun.quillop.test", nullptr},
      {"stun:stun.quillop.test:3478", "stun.quillop.test", nullptr},
      {"turn://turn.quillop.test:3478?transport=tcp", "turn.quillop.test", nullptr},
      {"turns:TURN.quillop.test:5349?transport=tcp", "TURN.quillop.test", nullptr},
      {"stun:[2001:db8::1]", "2001:db8::1", nullptr},
      {"stun:[2001:db8::1]:3478", "2001:db8::1", nullptr},
      {"stun:host:", "host", nullptr},
      {"stun:a:b", "a", nullptr},
      {"stun:2001:db8::1:3478", "", "IPv6 ICE endpoint must be bracketed"},
      {"stun:2001:db8::1", "", "IPv6 ICE endpoint must be bracketed"},
      {"stun:[::1", "", "IPv6 ICE endpoint must be bracketed"},
      {"stun:[::1]x:1", "", "IPv6 ICE endpoint must be bracketed"},
      {"stun:a]:1", "a]:1", nullptr},  // fewer than two colons: unchanged
      {"stun", "", "invalid ICE URL"},
      {":stun.example", "", "invalid ICE URL"},
      {"stun:" + std::string(2043, 'a'), std::string(2043, 'a'), nullptr},  // 2048 bytes
      {"stun:" + std::string(2044, 'a'), "", "invalid ICE URL"},
      {"stun:", "", "invalid ICE endpoint"},
      {"stun://", "", "invalid ICE endpoint"},
      {"stun:?x", "", "invalid ICE endpoint"},
      {"turn:user@turn.example", "", "invalid ICE endpoint"},
      {"turn:turn.example/path", "", "invalid ICE endpoint"},
      {"turn:turn.example#f", "", "invalid ICE endpoint"},
      {"turn:turn.example?x=/@#", "turn.example", nullptr},
  };
  for (const auto& c : cases) {
    auto host = iceEndpointHost(c.url);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the assertion fails. So error() is read here
      // only on a failed result, and *host below is read only on a successful one.
      ASSERT_TRUE(host.ok()) << c.url << ": " << host.error().text();
      EXPECT_EQ(*host, c.host) << c.url;
    } else {
      ASSERT_FALSE(host.ok()) << c.url << " gave " << *host;
      EXPECT_EQ(host.error().text(), c.error) << c.url;
    }
  }
}

}  // namespace
}  // namespace p2pcore

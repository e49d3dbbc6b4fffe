/*
 * Tests the IP text parser, zone parsing, prefix containment and unmapping of IPv4-mapped IPv6
 * addresses. Parsing accepts only exact dotted-quad and colon forms and refuses leading zeros,
 * surrounding whitespace, brackets, zones and wrong group counts; formatting lowercases hex, drops
 * leading zeros and compresses one zero run. Prefixes match only addresses of their own family.
 */
#include "base/ip.h"

#include <gtest/gtest.h>

namespace {

using base::ip::Address;

TEST(IpParse, AcceptsCanonicalAndCompressedForms) {
  struct Case {
    const char* text;
    bool v4;
    const char* formatted;
  };
  // The formatted column shows the compression rule: the longer zero run wins (1:0:0:2:0:0:0:3
  // becomes 1:0:0:2::3), the first of two equal runs wins, a single zero group is never
  // compressed, and a dotted tail is printed only after the ::ffff: prefix.
  const Case cases[] = {
      {"0.0.0.0", true, "0.0.0.0"},
      {"255.255.255.255", true, "255.255.255.255"},
      {"203.0.113.7", true, "203.0.113.7"},
      {"::", false, "::"},
      {"::1", false, "::1"},
      {"1::", false, "1::"},
      {"2001:DB8::0:1", false, "2001:db8::1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", false, "2001:db8::1"},
      {"1:0:0:2:0:0:0:3", false, "1:0:0:2::3"},
      {"1:0:0:2:2:0:0:3", false, "1::2:2:0:0:3"},
      {"1:2:3:4:5:6:7:8", false, "1:2:3:4:5:6:7:8"},
      {"1:2:3:4:5:6:7::", false, "1:2:3:4:5:6:7:0"},
      {"::ffff:10.0.0.1", false, "::ffff:10.0.0.1"},
      {"::FFFF:a00:1", false, "::ffff:10.0.0.1"},
      {"::1.2.3.4", false, "::102:304"},
      {"1:2:3:4:5:6:1.2.3.4", false, "1:2:3:4:5:6:102:304"},
  };
  for (const auto& c : cases) {
    auto a = base::ip::parse(c.text);
    ASSERT_TRUE(a.has_value()) << c.text;
    EXPECT_EQ(a->is4(), c.v4) << c.text;
    EXPECT_EQ(a->toString(), c.formatted) << c.text;
  }
}

TEST(IpParse, RefusesMalformedText) {
  const char* cases[] = {
      "",
      "1.2.3",
      "1.2.3.4.5",
      "01.2.3.4",
      "1.2.3.256",
      "1.2.3.-1",
      " 1.2.3.4",
      "1.2.3.4 ",
      "1..2.3",
      "0x1.2.3.4",
      "1.2.3.04",
      ":",
      ":::",
      "1:::2",
      "1::2::3",
      ":1:2:3:4:5:6:7",
      "1:2:3:4:5:6:7:",
      "1:2:3:4:5:6:7:8:9",
      "1:2:3:4:5:6:7",
      "12345::",
      "g::",
      "::1.2.3",
      "::01.2.3.4",
      "1:2:3:4:5:6:7:1.2.3.4",
      "[::1]",
      "fe80::1%eth0",
      "::1.2.3.4:5",
      "1::2:3:4:5:6:7:8",
  };
  for (const char* c : cases) EXPECT_FALSE(base::ip::parse(c).has_value()) << c;
}

TEST(IpParse, ZonesOnlyOnIpv6) {
  auto z = base::ip::parseZoned("fe80::1%eth0");
  ASSERT_TRUE(z.has_value());
  EXPECT_EQ(z->zone, "eth0");
  EXPECT_EQ(z->address.toString(), "fe80::1");
  // A zone is refused on an IPv4 address, and an empty zone after '%' is refused too.
  EXPECT_FALSE(base::ip::parseZoned("10.0.0.1%eth0").has_value());
  EXPECT_FALSE(base::ip::parseZoned("fe80::1%").has_value());
  auto plain = base::ip::parseZoned("10.0.0.1");
  ASSERT_TRUE(plain.has_value());
  EXPECT_TRUE(plain->zone.empty());
}

TEST(IpPrefix, ContainsByFamilyAndLength) {
  struct Case {
    const char* prefix;
    const char* address;
    bool contains;
  };
  // Worked boundary for /10: 100.64 keeps the top two bits 01 of the second octet, so 100.127
  // (01111111) is inside and 100.128 (10000000) is outside; fe80::/10 likewise covers fe80 through
  // febf.
  const Case cases[] = {
      {"10.0.0.0/8", "10.255.0.1", true},
      {"10.0.0.0/8", "11.0.0.0", false},
      {"100.64.0.0/10", "100.127.255.255", true},
      {"100.64.0.0/10", "100.128.0.0", false},
      {"172.16.0.0/12", "172.31.1.1", true},
      {"172.16.0.0/12", "172.32.0.0", false},
      {"0.0.0.0/0", "1.2.3.4", true},
      {"0.0.0.0/0", "::1", false},
      {"fe80::/10", "febf::1", true},
      {"fe80::/10", "fec0::1", false},
      {"::1/128", "::1", true},
      {"::/0", "10.0.0.1", false},  // families never mix
  };
  for (const auto& c : cases) {
    auto p = base::ip::Prefix::parse(c.prefix);
    auto a = base::ip::parse(c.address);
    ASSERT_TRUE(p && a) << c.prefix << " " << c.address;
    EXPECT_EQ(p->contains(*a), c.contains) << c.prefix << " " << c.address;
  }
  // Refused: a missing length, lengths over 32 or 128, an empty length and a length with a leading
  // zero.
  for (const char* bad : {"10.0.0.0", "10.0.0.0/33", "::/129", "10.0.0.0/", "10.0.0.0/08"}) {
    EXPECT_FALSE(base::ip::Prefix::parse(bad).has_value()) << bad;
  }
}

TEST(IpAddress, UnmapTurnsMappedIntoIpv4) {
  auto mapped = base::ip::parse("::ffff:127.0.0.1");
  ASSERT_TRUE(mapped.has_value());
  EXPECT_TRUE(mapped->is4In6());
  EXPECT_EQ(mapped->unmap(), Address::v4(127, 0, 0, 1));
  auto other = base::ip::parse("::127.0.0.1");
  ASSERT_TRUE(other.has_value());
  EXPECT_FALSE(other->is4In6());
  // Without the ffff marker the address is not mapped, so unmap leaves it IPv6.
  EXPECT_TRUE(other->unmap().is6());
}

}  // namespace

#include "signaling/url.h"

#include <gtest/gtest.h>

namespace signaling {
namespace {

struct Parsed {
  const char* text;
  const char* scheme;
  const char* host;
  bool v6;
  std::optional<uint16_t> port;
  const char* target;
};

TEST(ParseUrl, TakesApartWhatTheDialerNeeds) {
  const Parsed cases[] = {
      {"wss://gateway.quillop.test/v1/operator/p2p/s-1", "wss", "gateway.quillop.test", false,
       std::nullopt, "/v1/operator/p2p/s-1"},
      {"WSS://Gateway.Quillop.TEST:8443", "wss", "gateway.quillop.test", false, 8443, "/"},
      {"wss://[2001:DB8::1]:443/x?y=1#frag", "wss", "2001:db8::1", true, 443, "/x?y=1"},
      {"wss://host?q=1", "wss", "host", false, std::nullopt, "/?q=1"},
      {"wss://host:/p", "wss", "host", false, std::nullopt, "/p"},
      {"http://203.0.113.30:65535", "http", "203.0.113.30", false, 65535, "/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto url = parseUrl(c.text);
    ASSERT_TRUE(url.ok()) << url.error().text();
    EXPECT_EQ(url->scheme, c.scheme);
    EXPECT_EQ(url->host, c.host);
    EXPECT_EQ(url->ipv6Literal, c.v6);
    EXPECT_EQ(url->port, c.port);
    EXPECT_EQ(url->target, c.target);
    EXPECT_FALSE(url->hasUserinfo);
  }
}

TEST(ParseUrl, DecodesUserInformation) {
  auto url = parseUrl("http://us%40er:p%3As%2Fs@proxy.quillop.test:8888");
  ASSERT_TRUE(url.ok());
  EXPECT_TRUE(url->hasUserinfo);
  EXPECT_EQ(url->username, "us@er");
  EXPECT_EQ(url->password, "p:s/s");
  EXPECT_EQ(url->host, "proxy.quillop.test");

  auto userOnly = parseUrl("http://user@proxy");
  ASSERT_TRUE(userOnly.ok());
  EXPECT_TRUE(userOnly->hasUserinfo);
  EXPECT_EQ(userOnly->username, "user");
  EXPECT_FALSE(userOnly->password.has_value());

  // An "@" inside the user information must be escaped.
  EXPECT_FALSE(parseUrl("http://user:a@b@proxy").ok());
}

TEST(ParseUrl, RefusesMalformedUrlsWithoutRepeatingThem) {
  const char* bad[] = {
      "",
      "gateway.quillop.test/x",
      "wss:/gateway",
      "1ws://host",
      "wss://",
      "wss://:443",
      "wss://host:0",
      "wss://host:65536",
      "wss://host:123456",
      "wss://host:4a",
      "wss://host:-1",
      "wss://ho%20st/",
      "wss://ho%0d%0ast/",
      "wss://ho st/",
      "wss://host/p\x01",
      "wss://h\xc3\xa9st/",
      "wss://[::1/",
      "wss://[not-v6]/",
      "wss://[fe80::1%25eth0]/",
      "wss://[::1]x/",
      "wss://a:b:c/",
      "http://hunter2:hunter2%zz@proxy",
      "http://hunter2:hunter2%4@proxy",
      "http://hunter2:hunter2@bad_host!",
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    auto url = parseUrl(text);
    ASSERT_FALSE(url.ok());
    EXPECT_EQ(url.error().text().find("hunter2"), std::string::npos);
  }
}

TEST(HostPort, BracketsIpv6) {
  EXPECT_EQ(hostPort("gateway.quillop.test", false, 443), "gateway.quillop.test:443");
  EXPECT_EQ(hostPort("2001:db8::1", true, 8443), "[2001:db8::1]:8443");
}

}  // namespace
}  // namespace signaling

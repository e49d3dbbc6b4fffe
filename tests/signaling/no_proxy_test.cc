#include "signaling/no_proxy.h"

#include <gtest/gtest.h>

namespace signaling {
namespace {

struct Case {
  const char* list;
  const char* host;
  uint16_t port;
  bool direct;
};

TEST(NoProxyList, MatchesLikeCommandLineTools) {
  const Case cases[] = {
      {"", "gateway.quillop.test", 443, false},
      {"*", "gateway.quillop.test", 443, true},
      {"other.test,*", "gateway.quillop.test", 443, true},
      // A name matches itself and its subdomains, on label boundaries only.
      {"quillop.test", "gateway.quillop.test", 443, true},
      {"quillop.test", "quillop.test", 443, true},
      {"quillop.test", "notquillop.test", 443, false},
      {"gateway.quillop.test", "quillop.test", 443, false},
      // A leading "." or "*." matches subdomains only.
      {".quillop.test", "gateway.quillop.test", 443, true},
      {".quillop.test", "quillop.test", 443, false},
      {"*.quillop.test", "gateway.quillop.test", 443, true},
      {"*.quillop.test", "quillop.test", 443, false},
      // Optional ports.
      {"gateway.quillop.test:443", "gateway.quillop.test", 443, true},
      {"gateway.quillop.test:443", "gateway.quillop.test", 8443, false},
      {"203.0.113.10:8443", "203.0.113.10", 443, false},
      {"[2001:db8::1]:443", "2001:db8::1", 443, true},
      {"[2001:db8::1]:443", "2001:db8::1", 444, false},
      // Addresses and ranges; ranges match addresses, never names.
      {"203.0.113.10", "203.0.113.10", 443, true},
      {"203.0.113.10", "203.0.113.11", 443, false},
      {"203.0.113.0/24", "203.0.113.77", 443, true},
      {"203.0.113.0/24", "198.51.100.1", 443, false},
      {"203.0.113.0/24", "gateway.quillop.test", 443, false},
      {"203.0.113.128/25", "203.0.113.127", 443, false},
      {"0.0.0.0/0", "198.51.100.1", 443, true},
      {"2001:db8::/32", "2001:db8:ffff::5", 443, true},
      {"2001:db8::/32", "2001:db9::5", 443, false},
      {"2001:db8::1", "2001:db8::1", 443, true},
      {"203.0.113.10", "::ffff:203.0.113.10", 443, true},
      // Case and white space do not matter.
      {"  Gateway.QUILLOP.test\t, other.test", "gateway.quillop.test", 443, true},
      {"quillop.test", "GATEWAY.Quillop.Test", 443, true},
      // Malformed entries are skipped; the rest still count.
      {"bad:port:x,foo.test:abc,:443,/8,203.0.113.0/99,quillop.test", "gateway.quillop.test", 443,
       true},
      {"foo.test:abc,203.0.113.0/99", "203.0.113.5", 443, false},
      {",,,", "gateway.quillop.test", 443, false},
      // Loopback never goes through a proxy.
      {"", "localhost", 443, true},
      {"", "127.0.0.1", 443, true},
      {"", "::1", 443, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + std::to_string(c.port));
    EXPECT_EQ(NoProxyList::parse(c.list).bypass(c.host, c.port), c.direct);
  }
}

}  // namespace
}  // namespace signaling

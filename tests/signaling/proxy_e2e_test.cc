#include <gtest/gtest.h>

#include "tests/signaling/e2e_support.h"
#include "tests/signaling/wss_server.h"

namespace signaling::testing {
namespace {

constexpr uint16_t kOpenProxyPort = 8888;
constexpr uint16_t kAuthProxyPort = 8889;
constexpr uint16_t kTlsProxyPort = 8443;

class Proxy : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    openProxy = new Tinyproxy(kOpenProxyPort, std::nullopt);
    authProxy = new Tinyproxy(kAuthProxyPort, BasicCredentials{kProxyUser, kProxyPassword});
    tlsFront = new TlsFront(kTlsProxyPort, kOpenProxyPort);
  }
  static void TearDownTestSuite() {
    delete tlsFront;
    delete authProxy;
    delete openProxy;
  }

  static Tinyproxy* openProxy;
  static Tinyproxy* authProxy;
  static TlsFront* tlsFront;
};
Tinyproxy* Proxy::openProxy = nullptr;
Tinyproxy* Proxy::authProxy = nullptr;
TlsFront* Proxy::tlsFront = nullptr;

std::string proxyUrl(const char* scheme, uint16_t port, const std::string& userinfo = "") {
  return std::string(scheme) + "://" + (userinfo.empty() ? "" : userinfo + "@") +
         "proxy.quillop.test:" + std::to_string(port);
}

TEST_F(Proxy, TunnelsThroughConnectProxies) {
  struct Case {
    const char* name;
    std::string httpsProxy;
    std::string url;
    std::string expectError;  // empty: the dial succeeds through the proxy
  };
  const std::string good = kProxyUser + ":" + kProxyPassword;
  const Case cases[] = {
      {"open proxy", proxyUrl("http", kOpenProxyPort), kGatewayUrl, ""},
      {"proxy url without scheme", "proxy.quillop.test:" + std::to_string(kOpenProxyPort),
       kGatewayUrl, ""},
      {"basic credentials", proxyUrl("http", kAuthProxyPort, good), kGatewayUrl, ""},
      {"https proxy", proxyUrl("https", kTlsProxyPort), kGatewayUrl, ""},
      {"wrong password", proxyUrl("http", kAuthProxyPort, kProxyUser + ":not-" + kProxyPassword),
       kGatewayUrl, "proxy refused the tunnel: status 401"},
      {"no credentials", proxyUrl("http", kAuthProxyPort), kGatewayUrl,
       "proxy refused the tunnel: status 407"},
      {"port the proxy refuses", proxyUrl("http", kOpenProxyPort),
       "wss://gateway.quillop.test:8443/", "proxy refused the tunnel: status 403"},
      {"no proxy there", proxyUrl("http", 1), kGatewayUrl, "could not connect"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    WssServer server(ServerOptions::selecting("quillop.p2p.v1"));
    DialOptions options;
    options.proxies = proxiesFrom(c.httpsProxy);
    auto ws = WebSocket::dial(patience(), c.url, kOffered, options);
    if (!c.expectError.empty()) {
      ASSERT_FALSE(ws.ok());
      EXPECT_EQ(ws.error().text().substr(0, c.expectError.size()), c.expectError)
          << ws.error().text();
      expectNoSecrets(ws.error());
      continue;
    }
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    EXPECT_EQ((*ws)->selectedSubprotocol(), "quillop.p2p.v1");
    EXPECT_FALSE((*ws)->writeText(patience(), "through the tunnel"));
    auto echoed = (*ws)->read(patience());
    ASSERT_TRUE(echoed.ok());
    EXPECT_EQ(echoed->bytes, "through the tunnel");
    Seen seen = server.waitRequest(0);
    EXPECT_EQ(seen.peer, kProxyAddress);  // the proxy connects out from its own address
    EXPECT_FALSE(seen.header("Proxy-Authorization").has_value());
    EXPECT_EQ(seen.header("Sec-WebSocket-Protocol"), "quillop.p2p.v1,quillop.jwt." + kToken);
  }
}

TEST_F(Proxy, NoProxyChoosesTheDirectPath) {
  struct Case {
    const char* noProxy;
    bool direct;
  };
  const Case cases[] = {
      {"gateway.quillop.test", true},
      {"quillop.test", true},
      {".quillop.test", true},
      {"*.quillop.test", true},
      {"other.test, GATEWAY.quillop.test:443", true},
      {"*", true},
      {"gateway.quillop.test:8443", false},
      {"203.0.113.0/24", false},  // ranges match addresses, not names
      {"other.test", false},
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.noProxy);
    WssServer server(ServerOptions{});
    DialOptions options;
    options.proxies = proxiesFrom(proxyUrl("http", kOpenProxyPort), c.noProxy);
    auto ws = WebSocket::dial(patience(), kGatewayUrl, kOffered, options);
    ASSERT_TRUE(ws.ok()) << ws.error().text();
    Seen seen = server.waitRequest(0);
    EXPECT_EQ(seen.peer == kProxyAddress, !c.direct) << seen.peer;
  }
}

}  // namespace
}  // namespace signaling::testing

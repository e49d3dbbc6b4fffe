#include <gtest/gtest.h>

#include <cstdlib>

#include "signaling/proxy.h"
#include "signaling/subprotocol.h"
#include "signaling/tunnel.h"

namespace signaling {
namespace {

struct Expected {
  const char* httpsProxy;
  const char* noProxy;
  bool proxied;
  bool tls;
  const char* host;
  uint16_t port;
  bool credentials;
  const char* username;
  const char* password;
};

TEST(ProxySettings, ChoosesTheProxyForAHost) {
  const Expected cases[] = {
      {"", "", false, false, "", 0, false, "", ""},
      {"http://proxy.quillop.test:8888", "", true, false, "proxy.quillop.test", 8888, false, "",
       ""},
      {"proxy.quillop.test:3128", "", true, false, "proxy.quillop.test", 3128, false, "", ""},
      {"http://proxy.quillop.test", "", true, false, "proxy.quillop.test", 80, false, "", ""},
      {"https://proxy.quillop.test", "", true, true, "proxy.quillop.test", 443, false, "", ""},
      {"HTTPS://[2001:db8::30]:8443/ignored", "", true, true, "2001:db8::30", 8443, false, "", ""},
      {"http://us%40er:p%3Ass@proxy.quillop.test:8888", "", true, false, "proxy.quillop.test", 8888,
       true, "us@er", "p:ss"},
      {"http://user@proxy.quillop.test", "", true, false, "proxy.quillop.test", 80, true, "user",
       ""},
      {"http://proxy.quillop.test:8888", "quillop.test", false, false, "", 0, false, "", ""},
      {"http://proxy.quillop.test:8888", "other.test", true, false, "proxy.quillop.test", 8888,
       false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.httpsProxy) + " / " + c.noProxy);
    auto settings = ProxySettings::parse(c.httpsProxy, c.noProxy);
    ASSERT_TRUE(settings.ok()) << settings.error().text();
    auto proxy = settings->proxyFor("gateway.quillop.test", 443);
    ASSERT_EQ(proxy.has_value(), c.proxied);
    if (!proxy) continue;
    EXPECT_EQ(proxy->tls, c.tls);
    EXPECT_EQ(proxy->host, c.host);
    EXPECT_EQ(proxy->port, c.port);
    EXPECT_EQ(proxy->hasCredentials, c.credentials);
    EXPECT_EQ(proxy->username, c.username);
    EXPECT_EQ(proxy->password, c.password);
  }
}

TEST(ProxySettings, RefusesUnusableProxiesWithoutShowingThem) {
  const char* bad[] = {
      "socks5://s3cret:s3cret@proxy.quillop.test:1080", "ftp://proxy.quillop.test",
      "http://s3cret:s3cret@proxy.quillop.test:0",      "http://s3cret:s3cret@proxy quillop",
      "http://s3cret:s3cr%et@proxy.quillop.test",
  };
  for (const char* value : bad) {
    SCOPED_TRACE(value);
    auto settings = ProxySettings::parse(value, "");
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error().text().find("s3cret"), std::string::npos);
  }
}

// Sets environment variables for one test and restores them afterwards.
class ScopedEnv {
 public:
  explicit ScopedEnv(const std::vector<std::pair<const char*, const char*>>& values) {
    for (const char* name : {"HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"}) {
      const char* old = std::getenv(name);
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      unsetenv(name);
    }
    for (auto [name, value] : values) setenv(name, value, 1);
  }
  ~ScopedEnv() {
    for (auto& [name, value] : saved_) {
      if (value) {
        setenv(name, value->c_str(), 1);
      } else {
        unsetenv(name);
      }
    }
  }

 private:
  std::vector<std::pair<const char*, std::optional<std::string>>> saved_;
};

TEST(SystemProxyDiscovery, ReadsTheStandardVariablesUpperCaseFirst) {
  struct Case {
    std::vector<std::pair<const char*, const char*>> env;
    const char* expectHost;  // nullptr: direct
  };
  const Case cases[] = {
      {{}, nullptr},
      {{{"https_proxy", "http://lower.test:1"}}, "lower.test"},
      {{{"HTTPS_PROXY", "http://upper.test:1"}, {"https_proxy", "http://lower.test:1"}},
       "upper.test"},
      {{{"HTTPS_PROXY", ""}, {"https_proxy", "http://lower.test:1"}}, "lower.test"},
      {{{"HTTPS_PROXY", "http://upper.test:1"}, {"no_proxy", "gateway.quillop.test"}}, nullptr},
      {{{"HTTPS_PROXY", "http://upper.test:1"}, {"NO_PROXY", "other.test"}, {"no_proxy", "*"}},
       "upper.test"},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.env);
    auto proxy = systemProxyDiscovery()->proxyFor("gateway.quillop.test", 443);
    ASSERT_TRUE(proxy.ok());
    if (c.expectHost == nullptr) {
      EXPECT_FALSE(proxy->has_value());
    } else {
      ASSERT_TRUE(proxy->has_value());
      EXPECT_EQ((*proxy)->host, c.expectHost);
    }
  }
}

TEST(Tunnel, ConnectRequestCarriesBasicCredentialsOnlyWhenGiven) {
  ProxyServer plain;
  EXPECT_EQ(connectRequest("gateway.quillop.test:443", plain),
            "CONNECT gateway.quillop.test:443 HTTP/1.1\r\nHost: gateway.quillop.test:443\r\n\r\n");
  ProxyServer withCredentials;
  withCredentials.hasCredentials = true;
  withCredentials.username = "user";
  withCredentials.password = "s3cret";
  EXPECT_EQ(connectRequest("[2001:db8::1]:443", withCredentials),
            "CONNECT [2001:db8::1]:443 HTTP/1.1\r\nHost: [2001:db8::1]:443\r\n"
            "Proxy-Authorization: Basic dXNlcjpzM2NyZXQ=\r\n\r\n");
}

TEST(Tunnel, AnyTwoHundredStatusOpensTheTunnel) {
  EXPECT_FALSE(checkConnectStatus(200));
  EXPECT_FALSE(checkConnectStatus(204));
  EXPECT_EQ(checkConnectStatus(407).text(), "proxy refused the tunnel: status 407");
  EXPECT_TRUE(checkConnectStatus(302));
  EXPECT_TRUE(checkConnectStatus(101));
}

TEST(Subprotocols, JoinedWithoutSpacesAndCheckedWithoutCase) {
  std::vector<std::string> offered = {"quillop.p2p.v1", "quillop.jwt.tok"};
  EXPECT_EQ(joinSubprotocols(offered), "quillop.p2p.v1,quillop.jwt.tok");
  EXPECT_EQ(joinSubprotocols({}), "");

  struct Case {
    const char* selected;
    bool ok;
  };
  const Case cases[] = {{"", true},
                        {"quillop.p2p.v1", true},
                        {"QUILLOP.P2P.v1", true},
                        {"quillop.jwt.tok", true},
                        {"quillop.p2p.v2", false},
                        {"quillop.p2p.v1,quillop.jwt.tok", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.selected);
    auto chosen = acceptSelectedSubprotocol(offered, c.selected);
    ASSERT_EQ(chosen.ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*chosen, c.selected);
    } else {
      EXPECT_EQ(chosen.error().text(), "server selected a subprotocol that was not offered");
    }
  }
  EXPECT_FALSE(acceptSelectedSubprotocol({}, "quillop.p2p.v1").ok());
}

}  // namespace
}  // namespace signaling

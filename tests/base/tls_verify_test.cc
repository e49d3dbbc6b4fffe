/*
 * Checks how the peer-name setup configures an OpenSSL client session before any handshake: a host
 * name becomes both the SNI and the certificate host to check, with partial wildcards refused,
 * while an IP address is checked without SNI or a host name. It also checks that a verification
 * failure is reported as OpenSSL's error text.
 */
#include "base/tls_verify.h"

#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <memory>
#include <string>

namespace {

struct Connection {
  // Each Connection owns a fresh context and session, so settings never carry over between cases.
  Connection()
      : ctx(SSL_CTX_new(TLS_client_method()), SSL_CTX_free), ssl(SSL_new(ctx.get()), SSL_free) {}
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> ctx;
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl;

  std::string sni() const {
    const char* name = SSL_get_servername(ssl.get(), TLSEXT_NAMETYPE_host_name);
    return name != nullptr ? name : "";
  }
  std::string checkedHost() const {
    // Reads the first host name placed on the session's verify parameters, or empty when none was
    // set.
    const char* host = X509_VERIFY_PARAM_get0_host(SSL_get0_param(ssl.get()), 0);
    return host != nullptr ? host : "";
  }
};

TEST(TlsVerify, NameIsSentAsSniAndChecked) {
  Connection c;
  ASSERT_TRUE(base::tls::expectPeerName(c.ssl.get(), "turn.example.net", false));
  EXPECT_EQ(c.sni(), "turn.example.net");
  EXPECT_EQ(c.checkedHost(), "turn.example.net");
  EXPECT_EQ(X509_VERIFY_PARAM_get_hostflags(SSL_get0_param(c.ssl.get())),
            unsigned{X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS});
}

TEST(TlsVerify, AddressIsCheckedWithoutSni) {
  const char* addresses[] = {"192.0.2.7", "2001:db8::1"};
  for (const char* address : addresses) {
    Connection c;
    ASSERT_TRUE(base::tls::expectPeerName(c.ssl.get(), address, true)) << address;
    EXPECT_EQ(c.sni(), "") << address;
    EXPECT_EQ(c.checkedHost(), "") << address;
  }
}

TEST(TlsVerify, TextThatIsNoAddressIsRefused) {
  Connection c;
  // With the address flag set, text that does not parse as an IP address makes the call fail.
  EXPECT_FALSE(base::tls::expectPeerName(c.ssl.get(), "turn.example.net", true));
}

TEST(TlsVerify, VerifyFailureNamesTheCause) {
  Connection c;
  // A fresh session's verify result is the OK code, so no failure is reported.
  EXPECT_EQ(base::tls::verifyFailure(c.ssl.get()), std::nullopt);
  SSL_set_verify_result(c.ssl.get(), X509_V_ERR_HOSTNAME_MISMATCH);
  EXPECT_EQ(base::tls::verifyFailure(c.ssl.get()), "hostname mismatch");
}

}  // namespace

#include "signaling/tls.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace signaling {

base::Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return base::Error::make("tls setup failed");
  boost::system::error_code ec;
  ctx->set_default_verify_paths(ec);
  if (ec) return base::Error::wrap("tls setup failed", base::Error::make(ec.message()));
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return base::Error::wrap("tls setup failed", base::Error::make(ec.message()));
  return ctx;
}

base::Error expectPeer(SSL* ssl, const std::string& host, bool isAddress) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  bool ok = isAddress ? X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1
                      : (SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
                         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1);
  if (!ok) return base::Error::make("tls setup failed");
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

base::Error tlsHandshakeError(SSL* ssl, const boost::system::error_code& ec) {
  long verify = SSL_get_verify_result(ssl);
  if (verify != X509_V_OK) {
    return base::Error::wrap(
        "tls handshake failed",
        base::Error::wrap("certificate verification failed",
                          base::Error::make(X509_verify_cert_error_string(verify))));
  }
  return base::Error::wrap("tls handshake failed", base::Error::make(ec.message()));
}

}  // namespace signaling

/*
 * Builds the shared client TLS context, applies the per-connection peer check, and shapes
 * handshake errors. Each failure returns a fixed text, with at most a library message inside it.
 */
#include "signaling/tls.h"

#include <openssl/ssl.h>

#include "base/tls_verify.h"

namespace signaling {

base::Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext() {
  namespace ssl = boost::asio::ssl;
  auto ctx = std::make_shared<ssl::context>(ssl::context::tls_client);
  SSL_CTX* native = ctx->native_handle();
  // Rejects protocol versions below TLS 1.2. The call returns 1 on success.
  if (SSL_CTX_set_min_proto_version(native, TLS1_2_VERSION) != 1)
    return base::Error::make("tls setup failed");
  boost::system::error_code ec;
  // The error_code overloads report failures as values instead of exceptions.
  ctx->set_default_verify_paths(ec);
  if (ec) return base::Error::wrap("tls setup failed", base::Error::make(ec.message()));
  ctx->set_verify_mode(ssl::verify_peer, ec);
  if (ec) return base::Error::wrap("tls setup failed", base::Error::make(ec.message()));
  return ctx;
}

base::Error expectPeer(SSL* ssl, const std::string& host, bool isAddress) {
  if (!base::tls::expectPeerName(ssl, host, isAddress)) {
    return base::Error::make("tls setup failed");
  }
  // Sets this connection's verify mode to peer verification with no callback.
  SSL_set_verify(ssl, SSL_VERIFY_PEER, nullptr);
  return {};
}

base::Error tlsHandshakeError(SSL* ssl, const boost::system::error_code& ec) {
  // When a certificate check caused the failure, its reason is reported under both wrappers.
  // Otherwise only ec's message is given.
  if (auto why = base::tls::verifyFailure(ssl)) {
    return base::Error::wrap(
        "tls handshake failed",
        base::Error::wrap("certificate verification failed", base::Error::make(*why)));
  }
  return base::Error::wrap("tls handshake failed", base::Error::make(ec.message()));
}

}  // namespace signaling

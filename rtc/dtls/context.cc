#include "rtc/dtls/context.h"

#include <openssl/ssl.h>

#include <string>

#include "rtc/dtls/dtls_transport.h"
#include "rtc/dtls/openssl_error.h"

namespace rtc::dtls {
namespace {

const char* kCiphers =
    "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
    "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
    "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305:"
    "ECDHE-ECDSA-AES128-SHA:ECDHE-RSA-AES128-SHA:ECDHE-ECDSA-AES256-SHA:ECDHE-RSA-AES256-SHA";

// WebRTC endpoints negotiate an SRTP profile even for data-only sessions, and some
// (pion) fail the handshake or the connection without one. No SRTP keys are exported.
const char* kSrtpProfiles = "SRTP_AEAD_AES_128_GCM:SRTP_AES128_CM_SHA1_80";
// Named explicitly: a peer acting as server may take the first group offered as its own.
const char* kGroups = "X25519:P-256:P-384:P-521";

}  // namespace

base::Result<std::shared_ptr<const Context>> Context::create(
    std::shared_ptr<const Certificate> certificate) {
  if (!certificate) return base::Error::make("DTLS transport needs a certificate");
  SSL_CTX* ctx = SSL_CTX_new(DTLS_method());
  if (ctx == nullptr) return base::Error::make("DTLS context creation failed");
  bool ok = SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) == 1 &&
            SSL_CTX_use_certificate(ctx, certificate->x509()) == 1 &&
            SSL_CTX_use_PrivateKey(ctx, certificate->key()) == 1 &&
            SSL_CTX_check_private_key(ctx) == 1 && SSL_CTX_set_cipher_list(ctx, kCiphers) == 1 &&
            SSL_CTX_set1_groups_list(ctx, kGroups) == 1 &&
            // Unlike the others, this one returns 0 on success.
            SSL_CTX_set_tlsext_use_srtp(ctx, kSrtpProfiles) == 0;
  if (!ok) {
    SSL_CTX_free(ctx);
    return base::Error::make("DTLS context setup failed: " + openSslReason());
  }
  // No renegotiation either way: nothing here needs new keys mid-session, and a remote that
  // asks for handshake after handshake would cost a full one each time.
  SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET | SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
  // Each session checks the remote certificate against its own remote description.
  SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::verifyCertificate, nullptr);
  return std::shared_ptr<const Context>(new Context(ctx, std::move(certificate)));
}

Context::~Context() {
  SSL_CTX_free(ctx_);
}

}  // namespace rtc::dtls

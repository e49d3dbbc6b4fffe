/*
 * Thin wrappers over OpenSSL's per-connection verify parameters: one sets the expected peer before
 * the handshake, the other reads its outcome after it.
 */
#include "base/tls_verify.h"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

namespace base::tls {

bool expectPeerName(SSL* ssl, const std::string& host, bool isAddress) {
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Addresses get no SNI; the IP check takes the place of the name check.
  if (isAddress) return X509_VERIFY_PARAM_set1_ip_asc(param, host.c_str()) == 1;
  return SSL_set_tlsext_host_name(ssl, host.c_str()) == 1 &&
         X509_VERIFY_PARAM_set1_host(param, host.c_str(), host.size()) == 1;
}

std::optional<std::string> verifyFailure(const SSL* ssl) {
  long verify = SSL_get_verify_result(ssl);
  if (verify == X509_V_OK) return std::nullopt;
  return std::string(X509_verify_cert_error_string(verify));
}

}  // namespace base::tls

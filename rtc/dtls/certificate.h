// The self-signed identity a peer connection presents in its DTLS handshakes: a fresh
// ECDSA P-256 key and certificate, announced by its SHA-256 fingerprint.
#pragma once

#include <memory>

#include "base/result.h"
#include "rtc/dtls/fingerprint.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace rtc::dtls {

class Certificate {
 public:
  static base::Result<std::shared_ptr<const Certificate>> generate();

  ~Certificate();
  Certificate(const Certificate&) = delete;
  Certificate& operator=(const Certificate&) = delete;

  X509* x509() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  const Fingerprint& fingerprint() const { return fingerprint_; }

 private:
  Certificate(X509* cert, EVP_PKEY* key, Fingerprint fingerprint)
      : cert_(cert), key_(key), fingerprint_(std::move(fingerprint)) {}

  X509* cert_;
  EVP_PKEY* key_;
  Fingerprint fingerprint_;
};

}  // namespace rtc::dtls

/*
 * Creates a peer connection's self-signed DTLS identity: a fresh P-256 key and a version 3
 * certificate with a random serial. CN=WebRTC is both subject and issuer, and the certificate is
 * valid from a day ago to thirty days ahead, signed with SHA-256. Its SHA-256 fingerprint is
 * computed once and stored. Ownership of the key and certificate passes to the Certificate, whose
 * destructor frees both.
 */
#include "rtc/dtls/certificate.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

namespace rtc::dtls {
namespace {

constexpr long kDay = 24 * 60 * 60;

// These deleters let the unique_ptrs free the key and certificate on every early error return,
// until release() hands them to the Certificate.
struct KeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct CertFree {
  void operator()(X509* c) const { X509_free(c); }
};

}  // namespace

base::Result<std::shared_ptr<const Certificate>> Certificate::generate() {
  std::unique_ptr<EVP_PKEY, KeyFree> key(EVP_EC_gen("P-256"));
  if (!key) return base::Error::make("certificate key generation failed");
  std::unique_ptr<X509, CertFree> cert(X509_new());
  if (!cert) return base::Error::make("certificate creation failed");

  // A random positive 63-bit serial keeps distinct certificates distinct.
  uint64_t serial = 0;
  if (RAND_bytes(reinterpret_cast<unsigned char*>(&serial), sizeof serial) != 1) {
    return base::Error::make("certificate serial generation failed");
  }
  // Clearing the top bit keeps the serial positive when read as an ASN.1 integer.
  serial &= 0x7fffffffffffffffULL;
  BIGNUM* bn = BN_new();
  bool ok = bn != nullptr && BN_set_word(bn, serial) == 1 &&
            BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(cert.get())) != nullptr;
  // The serial has already been copied into the certificate, so the temporary is freed whether or
  // not that step succeeded.
  BN_free(bn);

  X509_NAME* name = X509_get_subject_name(cert.get());
  // Version value 2 encodes X.509 v3. Setting the issuer to the subject name is what makes the
  // certificate self-signed.
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                  reinterpret_cast<const unsigned char*>("WebRTC"), -1, -1,
                                  0) == 1 &&
       X509_set_issuer_name(cert.get(), name) == 1 &&
       // Back-dated a day so peers with a skewed clock still accept it.
       X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kDay) != nullptr &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30 * kDay) != nullptr &&
       X509_set_pubkey(cert.get(), key.get()) == 1 &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) return base::Error::make("certificate signing failed");

  auto fingerprint = fingerprintOf(cert.get(), "sha-256");
  if (!fingerprint.ok()) return fingerprint.error();
  return std::shared_ptr<const Certificate>(
      new Certificate(cert.release(), key.release(), std::move(fingerprint).value()));
}

Certificate::~Certificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace rtc::dtls

/*
 * Handles the certificate fingerprints exchanged in session descriptions. A table maps SDP hash
 * names to OpenSSL digest names, digest sizes, and whether each hash is strong enough to trust.
 * parseFingerprint reads text into a name and digest, fingerprintOf hashes a certificate, and
 * toString writes the SDP form. certificateMatches compares a received certificate against the
 * announced list using only the strongest acceptable hash.
 */
#include "rtc/dtls/fingerprint.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/ascii.h"

namespace rtc::dtls {
namespace {

// One row per supported hash: its SDP name, its OpenSSL digest name and its digest length in
// bytes.
struct HashName {
  const char* sdp;
  const char* openssl;
  size_t size;
  // Collisions of the weaker ones are within reach: a certificate made to match one would
  // pass for the remote's.
  bool strongEnough;
};

// Weakest first: a later entry is a stronger hash.
constexpr HashName kHashes[] = {
    {"sha-1", "SHA1", 20, false},    {"sha-224", "SHA224", 28, false},
    {"sha-256", "SHA256", 32, true}, {"sha-384", "SHA384", 48, true},
    {"sha-512", "SHA512", 64, true},
};

// Matches the name case-insensitively. The returned entry's position in kHashes also serves as its
// strength rank.
const HashName* findHash(std::string_view name) {
  for (const auto& h : kHashes) {
    if (base::ascii::equalFold(name, h.sdp)) return &h;
  }
  return nullptr;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Fingerprint::toString() const {
  // Writes uppercase hex pairs joined by colons; e.g. a sha-256 digest {0xAB, 0x01} gives "sha-256
  // AB:01".
  static const char kHex[] = "0123456789ABCDEF";
  std::string out = algorithm + " ";
  for (size_t i = 0; i < digest.size(); ++i) {
    if (i > 0) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

base::Result<Fingerprint> parseFingerprint(std::string_view text) {
  // Only the first space separates the hash name; everything after it is the digest.
  size_t space = text.find(' ');
  if (space == std::string_view::npos) return base::Error::make("fingerprint has no hash name");
  const HashName* hash = findHash(text.substr(0, space));
  if (hash == nullptr) return base::Error::make("fingerprint hash is not supported");
  if (!hash->strongEnough) return base::Error::make("fingerprint hash is too weak");
  std::string_view hex = text.substr(space + 1);
  while (!hex.empty() && hex.back() == ' ') hex.remove_suffix(1);
  // The table's lowercase name is stored, so "SHA-256" parses as "sha-256".
  Fingerprint f{hash->sdp, {}};
  // Pairs of hex digits separated by single colons.
  for (size_t i = 0; i < hex.size();) {
    if (i + 2 > hex.size()) return base::Error::make("fingerprint digest is malformed");
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return base::Error::make("fingerprint digest is malformed");
    f.digest.push_back(static_cast<uint8_t>(hi << 4 | lo));
    i += 2;
    if (i < hex.size()) {
      // A colon must follow every pair except the last and may not end the text, so "AB:" and
      // "ABCD" are both rejected.
      if (hex[i] != ':' || i + 1 == hex.size()) {
        return base::Error::make("fingerprint digest is malformed");
      }
      ++i;
    }
  }
  // A well-formed but wrong-sized digest, such as 20 bytes labeled sha-256, is refused here. An
  // empty digest fails here too.
  if (f.digest.size() != hash->size)
    return base::Error::make("fingerprint digest has the wrong length");
  return f;
}

base::Result<Fingerprint> fingerprintOf(X509* cert, std::string_view algorithm) {
  // There is no strength check here, so weak hashes can still be computed; certificateMatches
  // chooses only strong ones.
  const HashName* hash = findHash(algorithm);
  if (hash == nullptr) return base::Error::make("fingerprint hash is not supported");
  const EVP_MD* md = EVP_get_digestbyname(hash->openssl);
  unsigned char buf[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (md == nullptr || X509_digest(cert, md, buf, &len) != 1) {
    return base::Error::make("certificate digest failed");
  }
  // len is the digest's actual size, so the vector holds exactly that many bytes.
  return Fingerprint{hash->sdp, std::vector<uint8_t>(buf, buf + len)};
}

bool certificateMatches(X509* cert, const std::vector<Fingerprint>& expected) {
  // Only the strongest hash listed counts: a weaker one beside it could be a downgrade.
  const HashName* strongest = nullptr;
  for (const auto& want : expected) {
    const HashName* h = findHash(want.algorithm);
    if (h == nullptr || !h->strongEnough) continue;
    // Pointer order follows kHashes, weakest first, so a greater pointer is a stronger hash: given
    // sha-256 and sha-512 entries, sha-512 is chosen.
    if (strongest == nullptr || h > strongest) strongest = h;
  }
  if (strongest == nullptr) return false;
  auto got = fingerprintOf(cert, strongest->sdp);
  if (!got.ok()) return false;
  for (const auto& want : expected) {
    // Any listed digest under the chosen hash may match; entries under other hashes are never
    // compared.
    if (findHash(want.algorithm) == strongest && got->digest == want.digest) return true;
  }
  return false;
}

}  // namespace rtc::dtls

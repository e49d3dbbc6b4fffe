/*
 * Wraps OpenSSL's one-shot SHA256 and RAND_bytes. randomBytes fills its string in chunks of at
 * most INT_MAX bytes, because RAND_bytes takes an int length, and it fails as a whole if any chunk
 * fails.
 */
#include "base/crypto.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>
#include <climits>

namespace base::crypto {

Sha256Digest sha256(std::string_view data) {
  Sha256Digest out;
  SHA256(reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data());
  return out;
}

Result<std::string> randomBytes(size_t n) {
  std::string out(n, '\0');
  size_t done = 0;
  while (done < n) {
    int chunk = static_cast<int>(std::min<size_t>(n - done, INT_MAX));
    if (RAND_bytes(reinterpret_cast<unsigned char*>(out.data() + done), chunk) != 1) {
      return Error::make("random source failed");
    }
    done += static_cast<size_t>(chunk);
  }
  return out;
}

}  // namespace base::crypto

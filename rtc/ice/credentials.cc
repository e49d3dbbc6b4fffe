/*
 * Generates and checks ICE credential strings over a 64-character alphabet, taking random bytes
 * from OpenSSL's RAND_bytes and aborting the process if that fails.
 */
#include "rtc/ice/credentials.h"

#include <openssl/rand.h>

#include <cstdlib>
#include <vector>

namespace rtc::ice {

namespace {

constexpr std::string_view kIceChars =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

bool allIceChars(std::string_view s) {
  for (char c : s) {
    if (kIceChars.find(c) == std::string_view::npos) return false;
  }
  return true;
}

}  // namespace

std::string randomIceString(size_t length) {
  std::vector<unsigned char> bytes(length);
  // A failed random source aborts rather than returning weak credentials; a zero length skips the
  // call and yields an empty string.
  if (length > 0 && RAND_bytes(bytes.data(), static_cast<int>(length)) != 1) std::abort();
  std::string out;
  out.reserve(length);
  // 64 ice-chars: every byte maps to one without bias.
  for (unsigned char b : bytes) out.push_back(kIceChars[b & 63]);
  return out;
}

std::string generateUfrag() {
  return randomIceString(8);
}
std::string generatePassword() {
  return randomIceString(24);
}

bool validUfrag(std::string_view ufrag) {
  return ufrag.size() >= 4 && ufrag.size() <= 256 && allIceChars(ufrag);
}

bool validPassword(std::string_view password) {
  return password.size() >= 22 && password.size() <= 256 && allIceChars(password);
}

}  // namespace rtc::ice

/*
 * Implements the STUN checksums: an HMAC-SHA1 built by hand on an OpenSSL digest context, a
 * table-driven CRC-32, and the two key derivations. hmacSha1 reuses one context for the key hash
 * and the inner and outer digests. On any OpenSSL failure it returns an all-zero array rather than
 * an error.
 */
#include "rtc/stun/integrity.h"

#include <openssl/evp.h>

#include <cstring>
#include <memory>
#include <string>

namespace rtc::stun {

namespace {
constexpr size_t kSha1Block = 64;

// Fetched once: an implicit fetch per message costs more than the digest itself.
const EVP_MD* sha1() {
  // Initialised once, thread-safely; if SHA1 cannot be fetched it stays null and every hmacSha1
  // call returns zeros.
  static const EVP_MD* md = EVP_MD_fetch(nullptr, "SHA1", nullptr);
  return md;
}

struct DigestCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
}  // namespace

// HMAC (RFC 2104) over the fetched digest.
std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data) {
  std::array<uint8_t, 20> out{};
  std::unique_ptr<EVP_MD_CTX, DigestCtxFree> ctx(EVP_MD_CTX_new());
  const EVP_MD* md = sha1();
  if (!ctx || md == nullptr) return out;
  std::array<uint8_t, kSha1Block> block{};
  unsigned int len = 0;
  // Keys longer than the 64-byte block are hashed to 20 bytes first; shorter ones are zero-padded
  // to the block.
  if (key.size() > kSha1Block) {
    if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
        EVP_DigestUpdate(ctx.get(), key.data(), key.size()) != 1 ||
        EVP_DigestFinal_ex(ctx.get(), block.data(), &len) != 1) {
      return out;
    }
  } else if (!key.empty()) {
    std::memcpy(block.data(), key.data(), key.size());
  }
  std::array<uint8_t, kSha1Block> pad{};
  for (size_t i = 0; i < kSha1Block; ++i) pad[i] = block[i] ^ 0x36;
  std::array<uint8_t, 20> inner{};
  // Inner digest: (key XOR 0x36 pad) then data; an empty data span skips its update.
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) != 1 ||
      (!data.empty() && EVP_DigestUpdate(ctx.get(), data.data(), data.size()) != 1) ||
      EVP_DigestFinal_ex(ctx.get(), inner.data(), &len) != 1) {
    return out;
  }
  for (size_t i = 0; i < kSha1Block; ++i) pad[i] = block[i] ^ 0x5c;
  std::array<uint8_t, 20> mac{};
  // Outer digest: (key XOR 0x5c pad) then the inner digest.
  if (EVP_DigestInit_ex(ctx.get(), md, nullptr) != 1 ||
      EVP_DigestUpdate(ctx.get(), pad.data(), pad.size()) != 1 ||
      EVP_DigestUpdate(ctx.get(), inner.data(), inner.size()) != 1 ||
      EVP_DigestFinal_ex(ctx.get(), mac.data(), &len) != 1) {
    return out;
  }
  return mac;
}

namespace {
struct Crc32Table {
  std::array<uint32_t, 256> t{};
  constexpr Crc32Table() {
    for (uint32_t i = 0; i < 256; ++i) {
      uint32_t c = i;
      // Each entry is the reflected CRC of one byte value, computed at compile time; crc32 then
      // handles one byte per lookup, inverting before and after.
      for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
      t[i] = c;
    }
  }
};
constexpr Crc32Table kCrcTable;
}  // namespace

uint32_t crc32(std::span<const uint8_t> data) {
  uint32_t c = 0xFFFFFFFFu;
  for (uint8_t b : data) c = kCrcTable.t[(c ^ b) & 0xFF] ^ (c >> 8);
  return c ^ 0xFFFFFFFFu;
}

std::vector<uint8_t> shortTermKey(std::string_view password) {
  return {password.begin(), password.end()};
}

std::vector<uint8_t> longTermKey(std::string_view username, std::string_view realm,
                                 std::string_view password) {
  std::string input;
  input.reserve(username.size() + realm.size() + password.size() + 2);
  input.append(username).append(":").append(realm).append(":").append(password);
  // Sized for MD5's 16 bytes, then cut to what EVP_Digest reports; a failure leaves len at 0 and
  // so an empty key.
  std::vector<uint8_t> out(16);
  unsigned int len = 0;
  EVP_Digest(input.data(), input.size(), out.data(), &len, EVP_md5(), nullptr);
  out.resize(len);
  return out;
}

}  // namespace rtc::stun

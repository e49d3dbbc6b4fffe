// The checksums STUN carries: HMAC-SHA1 for MESSAGE-INTEGRITY, CRC-32 for FINGERPRINT, and
// the long-term credential key.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace rtc::stun {

inline constexpr uint32_t kFingerprintXor = 0x5354554e;

std::array<uint8_t, 20> hmacSha1(std::span<const uint8_t> key, std::span<const uint8_t> data);
uint32_t crc32(std::span<const uint8_t> data);

// The short-term key: the password itself.
std::vector<uint8_t> shortTermKey(std::string_view password);
// The long-term key: MD5(username ":" realm ":" password).
std::vector<uint8_t> longTermKey(std::string_view username, std::string_view realm,
                                 std::string_view password);

}  // namespace rtc::stun

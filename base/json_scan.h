// Word-at-a-time byte class tests for the string fast paths of the JSON reader and writer.
// Each returns non-zero exactly when some byte of the 8-byte word is in the class; which bit
// is set says nothing reliable about which byte it was.
#pragma once

#include <cstdint>
#include <cstring>

namespace base::json::scan {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;

inline uint64_t load8(const unsigned char* p) {
  uint64_t w;
  std::memcpy(&w, p, sizeof w);
  return w;
}

inline uint64_t anyZero(uint64_t w) {
  return (w - kOnes) & ~w & kHigh;
}
inline uint64_t anyBelow(uint64_t w, uint8_t n) {
  return (w - kOnes * n) & ~w & kHigh;
}
inline uint64_t anyEqual(uint64_t w, uint8_t c) {
  return anyZero(w ^ (kOnes * c));
}
inline uint64_t anyNonAscii(uint64_t w) {
  return w & kHigh;
}

// Bytes a JSON string body cannot take verbatim when reading: '"', '\\', controls, non-ASCII.
inline uint64_t readAttention(uint64_t w) {
  return anyBelow(w, 0x20) | anyNonAscii(w) | anyEqual(w, '"') | anyEqual(w, '\\');
}

// Bytes the writer escapes or must validate: '"', '\\', '<', '>', '&', controls, non-ASCII.
// '"' (0x22) and '&' (0x26) differ in one bit, as do '<' (0x3C) and '>' (0x3E).
inline uint64_t writeAttention(uint64_t w) {
  return anyBelow(w, 0x20) | anyNonAscii(w) | anyEqual(w, '\\') |
         anyZero((w ^ (kOnes * 0x22)) & (kOnes * 0xFB)) |
         anyZero((w ^ (kOnes * 0x3C)) & (kOnes * 0xFD));
}

}  // namespace base::json::scan

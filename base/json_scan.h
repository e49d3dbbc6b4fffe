// Word- and block-at-a-time byte class tests for the string fast paths of the JSON reader and
// writer. Each returns non-zero exactly when some byte of the 8-byte word is in the class; which
// bit is set says nothing reliable about which byte it was.
#pragma once

#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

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

#if defined(__SSE2__)
inline int writeAttentionMask(__m128i v) {
  const __m128i quoteOrAmp =
      _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x04)), _mm_set1_epi8(0x26));
  const __m128i angle = _mm_cmpeq_epi8(_mm_or_si128(v, _mm_set1_epi8(0x02)), _mm_set1_epi8(0x3E));
  // Signed: controls and every byte with the high bit set.
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(_mm_or_si128(quoteOrAmp, angle), _mm_or_si128(low, slash)));
}

inline int readAttentionMask(__m128i v) {
  const __m128i low = _mm_cmplt_epi8(v, _mm_set1_epi8(0x20));
  const __m128i quote = _mm_cmpeq_epi8(v, _mm_set1_epi8('"'));
  const __m128i slash = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
  return _mm_movemask_epi8(_mm_or_si128(low, _mm_or_si128(quote, slash)));
}

template <int (*Mask)(__m128i)>
inline const unsigned char* skipPlainBlocks(const unsigned char* p, const unsigned char* end) {
  while (end - p >= 16) {
    const int m = Mask(_mm_loadu_si128(reinterpret_cast<const __m128i*>(p)));
    if (m != 0) return p + __builtin_ctz(static_cast<unsigned>(m));
    p += 16;
  }
  return p;
}

#endif

// The first byte at or after `p` that may need attention, found a whole block at a time; the
// caller's byte loop takes over from there (the returned byte may still turn out plain).
inline const unsigned char* skipWritePlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  p = skipPlainBlocks<writeAttentionMask>(p, end);
#endif
  while (end - p >= 8 && !writeAttention(load8(p))) p += 8;
  return p;
}

inline const unsigned char* skipReadPlain(const unsigned char* p, const unsigned char* end) {
#if defined(__SSE2__)
  p = skipPlainBlocks<readAttentionMask>(p, end);
#endif
  while (end - p >= 8 && !readAttention(load8(p))) p += 8;
  return p;
}

}  // namespace base::json::scan

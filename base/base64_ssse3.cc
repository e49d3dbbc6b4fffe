#include "base/base64_blocks.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QC_BASE64_SSSE3 1
#endif

namespace base::base64::detail {

#if QC_BASE64_SSSE3

bool haveSsse3() {
  static const bool kHave = __builtin_cpu_supports("ssse3");
  return kHave;
}

__attribute__((target("ssse3"))) size_t encodeBlocksSsse3(const unsigned char* src, size_t n,
                                                          char* dst) {
  // Each 32-bit lane takes bytes (s1, s0, s2, s1) of its group, so that as two 16-bit words
  // it holds s0s1 and s1s2: the four 6-bit fields are then two masks and two multiplies away.
  const __m128i spread = _mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1);
  // Offsets from a field value to its character, picked by the value's range: 0 for 26..51
  // ('a' - 26), 1..10 for 52..61 ('0' - 52), 11 for 62 ('+'), 12 for 63 ('/'), 13 below 26.
  const __m128i offsets =
      _mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
  size_t done = 0;
  for (; n - done >= 16; done += 12, dst += 16) {
    __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done));
    in = _mm_shuffle_epi8(in, spread);
    const __m128i ac =
        _mm_mulhi_epu16(_mm_and_si128(in, _mm_set1_epi32(0x0fc0fc00)), _mm_set1_epi32(0x04000040));
    const __m128i bd =
        _mm_mullo_epi16(_mm_and_si128(in, _mm_set1_epi32(0x003f03f0)), _mm_set1_epi32(0x01000010));
    const __m128i fields = _mm_or_si128(ac, bd);
    __m128i range = _mm_subs_epu8(fields, _mm_set1_epi8(51));
    const __m128i upper = _mm_cmpgt_epi8(_mm_set1_epi8(26), fields);
    range = _mm_or_si128(range, _mm_and_si128(upper, _mm_set1_epi8(13)));
    const __m128i chars = _mm_add_epi8(fields, _mm_shuffle_epi8(offsets, range));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(dst), chars);
  }
  return done;
}

__attribute__((target("ssse3"))) size_t decodeBlocksSsse3(const unsigned char* src, size_t len,
                                                          unsigned char* dst) {
  // A character is outside the alphabet when the masks of its high and low nibbles share a
  // bit. Bit 0: high nibble 0, 1 or 8..F, any low nibble. Bit 1: high 2, low other than B
  // ('+') and F ('/'). Bit 2: high 3, low A..F. Bit 3: high 4 or 6, low 0. Bit 4: high 5 or
  // 7, low B..F.
  const __m128i highMask = _mm_setr_epi8(1, 1, 2, 4, 8, 16, 8, 16, 1, 1, 1, 1, 1, 1, 1, 1);
  const __m128i lowMask = _mm_setr_epi8(1 | 2 | 8, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2,
                                        1 | 2, 1 | 2, 1 | 2 | 4, 1 | 4 | 16, 1 | 2 | 4 | 16,
                                        1 | 2 | 4 | 16, 1 | 2 | 4 | 16, 1 | 4 | 16);
  // Added to a character to give its value, by high nibble; '/' is moved to index 1.
  const __m128i shifts = _mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  const __m128i pack = _mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m128i nibble = _mm_set1_epi8(0x0f);
  size_t done = 0;
  for (; len - done >= 16; done += 16, dst += 12) {
    const __m128i in = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done));
    const __m128i high = _mm_and_si128(_mm_srli_epi32(in, 4), nibble);
    const __m128i low = _mm_and_si128(in, nibble);
    const __m128i bad =
        _mm_and_si128(_mm_shuffle_epi8(highMask, high), _mm_shuffle_epi8(lowMask, low));
    if (_mm_movemask_epi8(_mm_cmpgt_epi8(bad, _mm_setzero_si128())) != 0) return len + 1;
    const __m128i slash = _mm_cmpeq_epi8(in, _mm_set1_epi8('/'));
    const __m128i values = _mm_add_epi8(in, _mm_shuffle_epi8(shifts, _mm_add_epi8(high, slash)));
    // Fields a b c d become a<<18 | b<<12 | c<<6 | d in each lane, then three bytes each.
    const __m128i pairs = _mm_maddubs_epi16(values, _mm_set1_epi32(0x01400140));
    const __m128i words = _mm_madd_epi16(pairs, _mm_set1_epi32(0x00011000));
    alignas(16) unsigned char out[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(out), _mm_shuffle_epi8(words, pack));
    std::memcpy(dst, out, 12);
  }
  return done;
}

#else

bool haveSsse3() {
  return false;
}
size_t encodeBlocksSsse3(const unsigned char*, size_t, char*) {
  return 0;
}
size_t decodeBlocksSsse3(const unsigned char*, size_t, unsigned char*) {
  return 0;
}

#endif

}  // namespace base::base64::detail

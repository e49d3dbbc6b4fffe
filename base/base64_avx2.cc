/*
 * Runs the SSSE3 block method on both 128-bit lanes at once where the build targets x86-64 with
 * GCC-style builtins. Otherwise it supplies stubs that report no AVX2 and consume nothing, which
 * leaves the work to the next coder or the scalar loops in base64.cc. Callers must check haveAvx2
 * before calling the block functions. Each block function returns how much input it consumed, and
 * decoding returns len + 1 when it finds a character outside the alphabet.
 */
#include "base/base64_blocks.h"

#include <cstring>

#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define QC_BASE64_AVX2 1
#endif

namespace base::base64::detail {

#if QC_BASE64_AVX2

bool haveAvx2() {
  // The processor is queried once, and the answer is cached in a function-local static.
  static const bool kHave = __builtin_cpu_supports("avx2");
  return kHave;
}

namespace {

// The same 16 bytes in both lanes: AVX2 shuffles stay within a lane.
__attribute__((target("avx2"))) __m256i bothLanes(__m128i x) {
  return _mm256_broadcastsi128_si256(x);
}

}  // namespace

__attribute__((target("avx2"))) size_t encodeBlocksAvx2(const unsigned char* src, size_t n,
                                                        char* dst) {
  // Per lane exactly as the SSSE3 blocks: each lane reads 16 bytes and encodes its first 12.
  const __m256i spread = bothLanes(_mm_set_epi8(10, 11, 9, 10, 7, 8, 6, 7, 4, 5, 3, 4, 1, 2, 0, 1));
  const __m256i offsets =
      bothLanes(_mm_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0));
  size_t done = 0;
  // The loop needs 28 readable bytes rather than 24, because the upper lane loads 16 bytes from
  // offset 12. For example, n = 52 runs twice (52 left, then 28) and consumes 48 bytes, leaving 4
  // for the scalar code.
  for (; n - done >= 28; done += 24, dst += 32) {
    const auto* at = reinterpret_cast<const __m128i*>(src + done);
    // The low lane holds bytes 0..15 and the high lane holds bytes 12..27, so the first 12 bytes
    // of each lane are consecutive input groups.
    __m256i in = _mm256_inserti128_si256(
        _mm256_castsi128_si256(_mm_loadu_si128(at)),
        _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + done + 12)), 1);
    in = _mm256_shuffle_epi8(in, spread);
    const __m256i ac = _mm256_mulhi_epu16(_mm256_and_si256(in, _mm256_set1_epi32(0x0fc0fc00)),
                                          _mm256_set1_epi32(0x04000040));
    const __m256i bd = _mm256_mullo_epi16(_mm256_and_si256(in, _mm256_set1_epi32(0x003f03f0)),
                                          _mm256_set1_epi32(0x01000010));
    const __m256i fields = _mm256_or_si256(ac, bd);
    // Each field becomes an index into offsets. Values 52..63 give 1..12 by saturating
    // subtraction, values under 26 give 13, and 26..51 stay 0. For example, field 62 gives index
    // 11, offset -19, and character '+'.
    __m256i range = _mm256_subs_epu8(fields, _mm256_set1_epi8(51));
    const __m256i upper = _mm256_cmpgt_epi8(_mm256_set1_epi8(26), fields);
    range = _mm256_or_si256(range, _mm256_and_si256(upper, _mm256_set1_epi8(13)));
    const __m256i chars = _mm256_add_epi8(fields, _mm256_shuffle_epi8(offsets, range));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(dst), chars);
  }
  return done;
}

__attribute__((target("avx2"))) size_t decodeBlocksAvx2(const unsigned char* src, size_t len,
                                                        unsigned char* dst) {
  // The tables of the SSSE3 blocks, in both lanes.
  const __m256i highMask =
      bothLanes(_mm_setr_epi8(1, 1, 2, 4, 8, 16, 8, 16, 1, 1, 1, 1, 1, 1, 1, 1));
  const __m256i lowMask = bothLanes(_mm_setr_epi8(
      1 | 2 | 8, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2, 1 | 2 | 4,
      1 | 4 | 16, 1 | 2 | 4 | 16, 1 | 2 | 4 | 16, 1 | 2 | 4 | 16, 1 | 4 | 16));
  const __m256i shifts =
      bothLanes(_mm_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0));
  const __m256i pack =
      bothLanes(_mm_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1));
  // Each lane's 12 bytes, moved together into the low 24.
  const __m256i join = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  const __m256i nibble = _mm256_set1_epi8(0x0f);
  size_t done = 0;
  // Only whole 32-character blocks are taken, and the caller passes only unpadded quanta.
  for (; len - done >= 32; done += 32, dst += 24) {
    const __m256i in = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(src + done));
    // srli_epi32 shifts bits across byte boundaries, so the nibble mask keeps only each byte's own
    // high nibble.
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(in, 4), nibble);
    const __m256i low = _mm256_and_si256(in, nibble);
    const __m256i bad =
        _mm256_and_si256(_mm256_shuffle_epi8(highMask, high), _mm256_shuffle_epi8(lowMask, low));
    // len + 1 tells decodeQuanta to reject the whole input. Blocks already written stay in dst.
    if (_mm256_movemask_epi8(_mm256_cmpgt_epi8(bad, _mm256_setzero_si256())) != 0) return len + 1;
    const __m256i slash = _mm256_cmpeq_epi8(in, _mm256_set1_epi8('/'));
    // Adding the slash mask (-1) moves '/' from index 2 to index 1, so 47 + 16 = 63, while '+'
    // uses index 2 and gives 43 + 19 = 62.
    const __m256i values =
        _mm256_add_epi8(in, _mm256_shuffle_epi8(shifts, _mm256_add_epi8(high, slash)));
    // maddubs joins adjacent fields into a*64 + b, and madd then joins those pairs into one 24-bit
    // value per 32-bit word.
    const __m256i pairs = _mm256_maddubs_epi16(values, _mm256_set1_epi32(0x01400140));
    const __m256i words = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    // pack puts the three value bytes of each word, most significant first, into the first 12
    // bytes of each lane. join then moves the high lane's dwords 4..6 up next to dwords 0..2.
    const __m256i bytes = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(words, pack), join);
    // Through a buffer: a 32-byte store would reach past the output's end.
    alignas(32) unsigned char out[32];
    _mm256_store_si256(reinterpret_cast<__m256i*>(out), bytes);
    std::memcpy(dst, out, 24);
  }
  return done;
}

#else

// These stubs keep the coder table linkable. Because they consume zero, the next coder or the
// scalar code does all the work.
bool haveAvx2() {
  return false;
}
size_t encodeBlocksAvx2(const unsigned char*, size_t, char*) {
  return 0;
}
size_t decodeBlocksAvx2(const unsigned char*, size_t, unsigned char*) {
  return 0;
}

#endif

}  // namespace base::base64::detail

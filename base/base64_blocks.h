// Base64 many characters at a time with SIMD, each kind chosen at run time where the processor
// has it: SSSE3 sixteen characters per block, AVX2 thirty-two (the SSSE3 method in both
// 128-bit lanes). The scalar code in base64.cc does whatever these leave.
#pragma once

#include <cstddef>

namespace base::base64::detail {

// False where the processor (or the build's target) lacks the instructions; that kind's
// functions below must then not be called.
bool haveSsse3();
bool haveAvx2();

// Encode 12-byte groups (SSSE3) or 24-byte groups (AVX2) from the front of `src` while 16 or
// 28 bytes are readable; return the bytes consumed. Write 16 or 32 characters per group.
size_t encodeBlocksSsse3(const unsigned char* src, size_t n, char* dst);
size_t encodeBlocksAvx2(const unsigned char* src, size_t n, char* dst);

// Decode 16-character (SSSE3) or 32-character (AVX2) blocks from the front of `src` (`len`
// characters, none of them padding); return the characters consumed, or `len + 1` when a
// block holds a character outside the alphabet. Write 12 or 24 bytes per block; `dst` may
// equal `src`.
size_t decodeBlocksSsse3(const unsigned char* src, size_t len, unsigned char* dst);
size_t decodeBlocksAvx2(const unsigned char* src, size_t len, unsigned char* dst);

}  // namespace base::base64::detail

// Base64 thirty-two characters at a time with AVX2, chosen at run time ahead of the SSSE3
// blocks; the same method as those, in both 128-bit lanes at once.
#pragma once

#include <cstddef>

namespace base::base64::detail {

// False where the processor (or the build's target) has no AVX2; the functions below must
// then not be called.
bool haveAvx2();

// Encodes 24-byte groups from the front of `src` while 28 bytes are readable; returns the
// bytes consumed (a multiple of 24). Writes 32 characters per group.
size_t encodeBlocksAvx2(const unsigned char* src, size_t n, char* dst);

// Decodes 32-character blocks from the front of `src` (`len` characters, none of them
// padding); returns the characters consumed (a multiple of 32), or `len + 1` when a block
// holds a character outside the alphabet. Writes 24 bytes per block; `dst` may equal `src`.
size_t decodeBlocksAvx2(const unsigned char* src, size_t len, unsigned char* dst);

}  // namespace base::base64::detail

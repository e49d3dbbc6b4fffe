// Base64 sixteen characters at a time with SSSE3, chosen at run time; the scalar code in
// base64.cc does whatever these leave.
#pragma once

#include <cstddef>

namespace base::base64::detail {

// False where the processor (or the build's target) has no SSSE3; the functions below must
// then not be called.
bool haveSsse3();

// Encodes 12-byte groups from the front of `src` while 16 bytes are readable; returns the
// bytes consumed (a multiple of 12). Writes 16 characters per group.
size_t encodeBlocksSsse3(const unsigned char* src, size_t n, char* dst);

// Decodes 16-character blocks from the front of `src` (`len` characters, none of them
// padding); returns the characters consumed (a multiple of 16), or `len + 1` when a block
// holds a character outside the alphabet. Writes 12 bytes per block; `dst` may equal `src`.
size_t decodeBlocksSsse3(const unsigned char* src, size_t len, unsigned char* dst);

}  // namespace base::base64::detail

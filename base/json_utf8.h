// UTF-8 helpers shared by the JSON reader and writer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base::json::utf8 {

// U+FFFD REPLACEMENT CHARACTER, encoded.
inline constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length (2 to 4) of the well-formed multi-byte sequence at p[0..avail), or 0 when p[0]
// does not begin one (a stray continuation byte, an overlong form, a surrogate, a value
// above U+10FFFF, or a sequence cut short). ASCII is not handled here.
size_t multiByteLength(const unsigned char* p, size_t avail);

// Code point of a well-formed sequence of `len` bytes (as multiByteLength returned).
uint32_t decode(const unsigned char* p, size_t len);

// Appends the UTF-8 form of a Unicode scalar value (not a surrogate).
void append(std::string& out, uint32_t cp);

// Appends `s` with every byte that is not part of well-formed UTF-8 replaced by U+FFFD:
// one replacement per invalid byte.
void appendRepaired(std::string& out, std::string_view s);

// Key comparison without regard to case: ASCII letters fold to lower case, and U+212A KELVIN
// SIGN and U+017F LATIN SMALL LETTER LONG S fold to 'k' and 's'. Other characters compare
// exactly.
bool equalFold(std::string_view a, std::string_view b);

}  // namespace base::json::utf8

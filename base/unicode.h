// Unicode text helpers for UTF-8 strings.
#pragma once

#include <string>
#include <string_view>

namespace base::unicode {

// Lower-cases every code point by its simple (one-to-one) Unicode lowercase mapping. Bytes
// that are not valid UTF-8 are copied unchanged.
std::string toLower(std::string_view text);

// The simple lowercase mapping of one code point.
char32_t toLower(char32_t c);

}  // namespace base::unicode

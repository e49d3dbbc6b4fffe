// ASCII-only case handling for protocol tokens (schemes, host names, SDP and ICE keywords),
// where non-ASCII letters must not fold.
#pragma once

#include <string>
#include <string_view>

namespace base::ascii {

constexpr char toLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLower(std::string_view text);

// Equal when each byte matches with A-Z folded to a-z.
bool equalFold(std::string_view a, std::string_view b);

// `text` begins with `prefix`, A-Z folded to a-z.
bool startsWithFold(std::string_view text, std::string_view prefix);

}  // namespace base::ascii

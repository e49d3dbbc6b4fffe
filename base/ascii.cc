/*
 * Implements the out-of-line ASCII helpers on top of the constexpr per-character toLower, so only
 * A-Z fold to a-z and every other byte, including non-ASCII, must match exactly.
 */
#include "base/ascii.h"

namespace base::ascii {

std::string toLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = toLower(c);
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

bool startsWithFold(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && equalFold(text.substr(0, prefix.size()), prefix);
}

}  // namespace base::ascii

// Strict JSON parsing (RFC 8259) into a Value tree.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_value.h"

namespace base::json {

// Deepest nesting of arrays and objects that parse accepts.
inline constexpr size_t kMaxDepth = 10000;

// Parses `text` as exactly one JSON value with optional surrounding whitespace. Fails on
// anything after the value, on comments, trailing commas, leading zeros or '+', raw control
// characters in strings, invalid escapes and nesting deeper than kMaxDepth. Invalid UTF-8 in
// strings is not an error: each byte that is not part of a well-formed sequence becomes one
// U+FFFD, and so does every unpaired surrogate escape. Error texts carry byte offsets only,
// never input text.
Result<Value> parse(std::string_view text);

// Long string values of one top-level member, left in the text rather than copied: a
// reader that only decodes them (a Base64 body, say) saves a copy of the longest part of
// the message.
struct Borrowing {
  // The member's key, matched without regard to case as records match keys.
  std::string_view key;
  // Shorter values are copied as usual, and so is any value with an escape or a byte
  // outside printable ASCII.
  size_t minBytes = 4096;
  // Out: the texts left in place, in order. The Value holds placeholder(i) for texts[i].
  std::vector<std::string_view> texts;

  // A string no parse produces otherwise: decoded strings are always valid UTF-8.
  static std::string placeholder(size_t index);
  // The text a string read from the tree stands for: itself, or the borrowed text its
  // placeholder names.
  std::string_view resolve(const std::string& s) const;
};

// As parse(text), with `borrowing`'s member values of at least its minBytes left in `text`,
// which must outlive them.
Result<Value> parse(std::string_view text, Borrowing& borrowing);

namespace detail {
// True when `text` is exactly one JSON number.
bool isNumberText(std::string_view text);
}  // namespace detail

}  // namespace base::json

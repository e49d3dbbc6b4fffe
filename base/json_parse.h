// Strict JSON parsing (RFC 8259) into a Value tree.
#pragma once

#include <cstddef>
#include <string_view>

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

namespace detail {
// True when `text` is exactly one JSON number.
bool isNumberText(std::string_view text);
}  // namespace detail

}  // namespace base::json

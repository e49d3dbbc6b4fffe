// Standard Base64 (RFC 4648 section 4: '+' and '/', '=' padding required).
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::base64 {

size_t encodedSize(size_t n);
std::string encode(std::string_view data);
// Appends the encoding of `data` to `out`.
void encodeTo(std::string_view data, std::string& out);

// Strict: the length is a multiple of four, '=' appears only as the padding of the last
// quantum, and nothing outside the alphabet is accepted, except that carriage returns and
// line feeds are skipped when `skipLineBreaks` is set. Unused bits of the last quantum are
// ignored, as RFC 4648 permits.
Result<std::string> decode(std::string_view text, bool skipLineBreaks = false);
// The same rules; appends the decoded bytes to `out`, which is left as it was on failure.
Error decodeTo(std::string_view text, std::string& out, bool skipLineBreaks = false);
// The same rules; replaces `text` by its decoding in its own buffer, so no second copy of a
// large body exists. On failure `text` holds unspecified bytes.
Error decodeInPlace(std::string& text, bool skipLineBreaks = false);

}  // namespace base::base64

/*
 * Checks header maps against the limits in headers.h. validHeaders counts names, values and bytes
 * in one pass and stops at the first limit passed. validResponseHeaders adds HTTP token and
 * field-value character checks on top of it for the device's response headers.
 */
#include "p2pcore/tunnel/headers.h"

#include <algorithm>
#include <string_view>

namespace p2pcore {
namespace {

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

bool isTokenChar(unsigned char c) {
  // Space, colon and any byte at or above 0x80 fail, so a name such as "X Foo" is not a token.
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
         std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool isToken(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) {
    return isTokenChar(static_cast<unsigned char>(c));
  });
}

// HTAB, space, visible ASCII and bytes above ASCII (obs-text): what the host cannot take
// are NUL and the other control characters.
bool isFieldValue(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char ch) {
    const auto c = static_cast<unsigned char>(ch);
    // DEL (0x7f) fails while 0x80 passes, so UTF-8 text in a value is kept.
    return c == '\t' || (c >= 0x20 && c != 0x7f);
  });
}

}  // namespace

bool validHeaders(const HeaderMap& headers) {
  if (headers.size() > kMaxHeaderNames) return false;
  size_t values = 0;
  size_t bytes = 0;
  for (const auto& [name, list] : headers) {
    // A name with an empty value list is refused. Name bytes count toward the same 65,536 total as
    // the values.
    if (name.empty() || hasLineBreak(name) || list.empty()) return false;
    bytes += name.size();
    if (bytes > kMaxHeaderBytes) return false;
    for (const std::string& value : list) {
      if (hasLineBreak(value)) return false;
      ++values;
      bytes += value.size();
      // Both limits are checked after every value, so the 257th value fails even when the byte
      // total is small.
      if (values > kMaxHeaderValues || bytes > kMaxHeaderBytes) return false;
    }
  }
  return true;
}

bool validResponseHeaders(const HeaderMap& headers) {
  if (!validHeaders(headers)) return false;
  for (const auto& [name, list] : headers) {
    if (!isToken(name)) return false;
    if (!std::all_of(list.begin(), list.end(), isFieldValue)) return false;
  }
  return true;
}

}  // namespace p2pcore

/*
 * Turns a parsed URL into the request target sent to the device, checks the HTTP method, and makes
 * request IDs. requestTarget uses the path as written when it is a valid escaped form that
 * unescapes to the parsed path; otherwise it escapes the parsed path byte by byte. An empty result
 * becomes "/", and the raw query is appended whenever the URL has one, even an empty one.
 * newRequestID turns 16 random bytes into 32 lower-case hex characters.
 */
#include "p2pcore/http_request_rules.h"

#include <array>

#include "base/crypto.h"

namespace p2pcore {
namespace {

// RFC 3986 pchar without the escapes, plus the segment separator.
bool pathByte(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("-._~!$&'()*+,;=:@/").find(static_cast<char>(c)) !=
         std::string_view::npos;
}

bool hexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The path as written is used when it is already in escaped form and means the decoded path;
// otherwise the decoded path is escaped afresh.
bool usableRawPath(const base::url::Url& url) {
  const std::string& raw = url.rawPath;
  if (raw.empty()) return false;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // Each '%' needs two hex digits after it, so a trailing "%4" or a "%zz" makes the raw path
      // unusable.
      if (i + 2 >= raw.size() || !hexDigit(raw[i + 1]) || !hexDigit(raw[i + 2])) return false;
      i += 2;
    } else if (!pathByte(static_cast<unsigned char>(raw[i]))) {
      return false;
    }
  }
  auto decoded = base::url::unescape(raw);
  // A raw path is used only when it decodes back to exactly url.path.
  return decoded.ok() && *decoded == url.path;
}

std::string escapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (char ch : path) {
    auto c = static_cast<unsigned char>(ch);
    if (pathByte(c)) {
      out.push_back(ch);
    } else {
      // Every other byte, including '%' itself and bytes of 0x80 and above, becomes %XX in
      // upper-case hex; a space becomes %20.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    }
  }
  return out;
}

}  // namespace

bool allowedMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kAllowed = {"GET",   "HEAD",   "POST",   "PUT",
                                                               "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view m : kAllowed) {
    // The match is exact and case-sensitive, so "get" is refused.
    if (method == m) return true;
  }
  return false;
}

std::string requestTarget(const base::url::Url& url) {
  std::string target = usableRawPath(url) ? url.rawPath : escapePath(url.path);
  // An empty path, as in "?q=1", still gets "/" before the query, giving "/?q=1".
  if (target.empty()) target.push_back('/');
  if (url.hasQuery) {
    target.push_back('?');
    // The raw query is appended unchanged, with no re-escaping.
    target.append(url.rawQuery);
  }
  return target;
}

base::Result<std::string> newRequestID() {
  auto bytes = base::crypto::randomBytes(16);
  // A failure of the random source is passed on; Do reports it as SDK_REQUEST_INVALID.
  if (!bytes.ok()) return bytes.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (char ch : *bytes) {
    auto c = static_cast<unsigned char>(ch);
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 0xF]);
  }
  return id;
}

}  // namespace p2pcore

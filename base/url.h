// RFC 3986 URI references. The authority is parsed strictly (user information, a registered
// name, IPv4 or a bracketed IPv6 literal with an optional RFC 6874 zone, an all-digit port);
// every percent escape must be well-formed and control characters are refused. Path, query and
// fragment accept any other character as written.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace base::url {

struct Url {
  std::string scheme;  // lower-cased; empty for a relative reference
  bool hasAuthority = false;
  bool hasUserinfo = false;  // an '@' was present in the authority
  std::string userinfo;      // percent-decoded
  std::string host;          // percent-decoded, without IPv6 brackets ("fe80::1%eth0" for a zone)
  bool ipLiteral = false;    // the host was written in brackets
  bool hasPort = false;      // a ':' followed the host
  std::string port;          // all digits, possibly empty
  std::string rawPath;       // as written
  std::string path;          // percent-decoded
  bool hasQuery = false;     // a '?' was present, even with nothing after it
  std::string rawQuery;      // as written, without the '?'
  bool hasFragment = false;  // a '#' was present
  std::string fragment;      // percent-decoded
};

// An absolute URI: a scheme is required.
Result<Url> parse(std::string_view text);
// A URI reference: an absolute URI or a relative reference.
Result<Url> parseReference(std::string_view text);

// Decodes %XX escapes; fails on a malformed escape. '+' stays '+'.
Result<std::string> unescape(std::string_view text);
// Escapes every byte of `segment` except A-Z a-z 0-9 and - _ . ~ $ & + : = @ as %XX with
// upper-case hexadecimal digits, so the result is one path segment.
std::string escapePathSegment(std::string_view segment);
// Escapes every byte of `path` that is not an RFC 3986 path character (unreserved,
// sub-delims, ':', '@', '/') as %XX with upper-case hexadecimal digits.
std::string escapePath(std::string_view path);
// Every byte of `raw` is a path character or part of a well-formed %XX escape.
bool isEscapedPath(std::string_view raw);

}  // namespace base::url

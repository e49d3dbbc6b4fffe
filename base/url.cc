/*
 * Splits a URI reference into its parts and percent-escapes path text. parseAny takes the parts
 * off in a fixed order: the fragment at the first '#', then a scheme ending at a ':' met before
 * any '/' or '?', then the query at the first '?', then an authority after a leading "//" up to
 * the next '/', leaving the path. Each part goes through unescape, so one malformed escape
 * anywhere fails the whole parse. The escaping helpers produce text that isEscapedPath accepts.
 */
#include "base/url.h"

#include "base/ascii.h"
#include "base/ip.h"

namespace base::url {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}
bool isHex(char c) {
  return isDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  // Only reached for a hex letter: OR-ing with 0x20 lower-cases it, so 'B' and 'b' both give 11.
  return (c | 0x20) - 'a' + 10;
}
bool isUnreserved(char c) {
  return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_' || c == '~';
}
bool isSubDelim(char c) {
  switch (c) {
    case '!':
    case '$':
    case '&':
    case '\'':
    case '(':
    case ')':
    case '*':
    case '+':
    case ',':
    case ';':
    case '=':
      return true;
    default:
      return false;
  }
}

Error fail(std::string_view why) {
  return Error::make("invalid URL: " + std::string(why));
}

// Checks that every byte is allowed (unreserved, sub-delims, `extra`) or part of an escape.
bool strictComponent(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return false;
      if (!isHex(s[i + 1]) || !isHex(s[i + 2])) return false;
      i += 2;
      continue;
    }
    if (!isUnreserved(c) && !isSubDelim(c) && extra.find(c) == std::string_view::npos) {
      return false;
    }
  }
  return true;
}

Error parseAuthority(std::string_view auth, Url& out) {
  out.hasAuthority = true;
  // The first '@' ends the user information; any later '@' falls into the host and fails its
  // check.
  size_t at = auth.find('@');
  if (at != std::string_view::npos) {
    std::string_view info = auth.substr(0, at);
    if (!strictComponent(info, ":")) return fail("invalid user information");
    auto decoded = unescape(info);
    if (!decoded.ok()) return decoded.error();
    out.hasUserinfo = true;
    out.userinfo = std::move(*decoded);
    auth.remove_prefix(at + 1);
  }
  std::string_view portText;
  if (!auth.empty() && auth[0] == '[') {
    size_t close = auth.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    std::string_view literal = auth.substr(1, close - 1);
    std::string_view rest = auth.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return fail("unexpected text after ']' in host");
      out.hasPort = true;
      portText = rest.substr(1);
    }
    std::string zone;
    // RFC 6874 writes the zone separator as an escaped '%', so "[fe80::1%25eth0]" gives address
    // fe80::1 and zone eth0, stored as host "fe80::1%eth0".
    size_t pct = literal.find("%25");
    std::string_view addr = literal.substr(0, pct);
    if (pct != std::string_view::npos) {
      std::string_view z = literal.substr(pct + 3);
      if (z.empty() || !strictComponent(z, "")) return fail("invalid IPv6 zone");
      auto decoded = unescape(z);
      if (!decoded.ok()) return decoded.error();
      zone = std::move(*decoded);
    }
    auto a = ip::parse(addr);
    if (!a || !a->is6()) return fail("invalid IPv6 literal");
    out.ipLiteral = true;
    out.host = std::string(addr);
    if (pct != std::string_view::npos) out.host += "%" + zone;
  } else {
    // Without brackets the first ':' starts the port, so "a:b:c" fails on the port "b:c".
    size_t colon = auth.find(':');
    std::string_view host = auth.substr(0, colon);
    if (colon != std::string_view::npos) {
      out.hasPort = true;
      portText = auth.substr(colon + 1);
    }
    if (!strictComponent(host, "")) return fail("invalid host");
    auto decoded = unescape(host);
    if (!decoded.ok()) return decoded.error();
    out.host = std::move(*decoded);
  }
  // An empty port after ':' passes this loop, leaving hasPort true with port "".
  for (char c : portText) {
    if (!isDigit(c)) return fail("invalid port");
  }
  out.port = std::string(portText);
  return {};
}

Result<Url> parseAny(std::string_view text, bool requireScheme) {
  for (char c : text) {
    // Controls are rejected before any splitting, so no part can carry a raw tab or line feed,
    // although the later parts check only their escapes.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return fail("control character");
  }
  Url out;
  std::string_view rest = text;

  // The fragment is split off first, so a '#' inside what looks like a query or a path ends that
  // part.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) {
    auto frag = unescape(rest.substr(hash + 1));
    if (!frag.ok()) return frag.error();
    out.hasFragment = true;
    out.fragment = std::move(*frag);
    rest = rest.substr(0, hash);
  }

  // A ':' ends the scheme only if no '/' or '?' comes before it, so "a/b:c" is a path and
  // "mailto:x" has scheme mailto.
  size_t stop = rest.find_first_of(":/?");
  if (stop != std::string_view::npos && rest[stop] == ':') {
    std::string_view scheme = rest.substr(0, stop);
    if (scheme.empty()) return fail("missing scheme");
    if (!isAlpha(scheme[0])) return fail("invalid scheme");
    for (char c : scheme) {
      if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.') {
        return fail("invalid scheme");
      }
      out.scheme += ascii::toLower(c);
    }
    rest = rest.substr(stop + 1);
  } else if (requireScheme) {
    return fail("missing scheme");
  }

  size_t question = rest.find('?');
  if (question != std::string_view::npos) {
    std::string_view query = rest.substr(question + 1);
    // Decoded only to check its escapes; the query is kept raw, since splitting on '&' and '='
    // depends on which of them were escaped.
    auto checked = unescape(query);
    if (!checked.ok()) return checked.error();
    out.hasQuery = true;
    out.rawQuery = std::string(query);
    rest = rest.substr(0, question);
  }

  // Only a leading "//" opens an authority, so "host:80" parses as scheme host with path "80".
  if (rest.substr(0, 2) == "//") {
    rest.remove_prefix(2);
    size_t slash = rest.find('/');
    if (Error e = parseAuthority(rest.substr(0, slash), out)) return e;
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  }

  auto path = unescape(rest);
  if (!path.ok()) return path.error();
  out.rawPath = std::string(rest);
  out.path = std::move(*path);
  return out;
}

}  // namespace

Result<Url> parse(std::string_view text) {
  return parseAny(text, true);
}

Result<Url> parseReference(std::string_view text) {
  return parseAny(text, false);
}

Result<std::string> unescape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '%') {
      out += text[i];
      continue;
    }
    if (i + 2 >= text.size()) return fail("invalid percent escape");
    if (!isHex(text[i + 1]) || !isHex(text[i + 2])) return fail("invalid percent escape");
    // Decoded bytes are kept whatever they are, so "%00" yields a NUL byte and "%2F" a '/'.
    out += static_cast<char>(hexValue(text[i + 1]) << 4 | hexValue(text[i + 2]));
    i += 2;
  }
  return out;
}

namespace {

bool pathByte(char c) {
  return isAlpha(c) || isDigit(c) ||
         std::string_view("-._~!$&'()*+,;=:@/").find(c) != std::string_view::npos;
}

template <class Keep>
std::string escapeExcept(std::string_view text, Keep keep) {
  // Upper-case digits: a space becomes %20 and byte 0xE9 becomes %E9.
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (keep(c)) {
      out += c;
    } else {
      auto b = static_cast<unsigned char>(c);
      out += '%';
      out += kHex[b >> 4];
      out += kHex[b & 0xf];
    }
  }
  return out;
}

}  // namespace

std::string escapePathSegment(std::string_view segment) {
  // '/' is not kept, so "a/b" becomes "a%2Fb" and stays one segment.
  return escapeExcept(segment, [](char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '_' || c == '.' || c == '~' || c == '$' ||
           c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
  });
}

std::string escapePath(std::string_view path) {
  return escapeExcept(path, pathByte);
}

bool isEscapedPath(std::string_view raw) {
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] == '%') {
      // Every '%' must open a complete escape, so "100%" is refused while "100%25" passes.
      if (i + 2 >= raw.size() || !isHex(raw[i + 1]) || !isHex(raw[i + 2])) return false;
      i += 2;
    } else if (!pathByte(raw[i])) {
      return false;
    }
  }
  return true;
}

}  // namespace base::url

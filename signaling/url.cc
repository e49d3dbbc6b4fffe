#include "signaling/url.h"

#include <algorithm>

#include "base/ascii.h"
#include "base/ip.h"
#include "base/url.h"

namespace signaling {
namespace {

// Host names as DNS has them; anything else could not be resolved, and would not be safe in a
// Host header once percent-decoded.
bool validHostName(std::string_view host) {
  return !host.empty() && std::all_of(host.begin(), host.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
  });
}

base::Error invalid(const char* why) {
  return base::Error::make(why);
}

}  // namespace

base::Result<Url> parseUrl(std::string_view text) {
  // The target goes into a request line as written.
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return invalid("url holds a space, control or non-ascii byte");
  }
  // base::url's errors are fixed texts; still, none is passed on, since the text may hold
  // credentials.
  auto parsed = base::url::parse(text);
  if (!parsed.ok()) return invalid("url is malformed");
  if (!parsed->hasAuthority) return invalid("url has no authority");

  Url url;
  url.scheme = parsed->scheme;
  url.host = parsed->host;
  url.host = base::ascii::toLower(url.host);
  url.ipv6Literal = parsed->ipLiteral;
  if (url.ipv6Literal ? url.host.find('%') != std::string::npos : !validHostName(url.host))
    return invalid("url host is invalid");

  // An empty port after the colon means the scheme's default, as in "host:".
  if (!parsed->port.empty()) {
    if (parsed->port.size() > 5) return invalid("url port is invalid");
    unsigned long port = 0;
    for (char c : parsed->port) port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port == 0 || port > 65535) return invalid("url port is invalid");
    url.port = static_cast<uint16_t>(port);
  }

  if (parsed->hasUserinfo) {
    url.hasUserinfo = true;
    // Basic credentials cannot hold a colon in the user name, so the first one splits.
    size_t colon = parsed->userinfo.find(':');
    url.username = parsed->userinfo.substr(0, colon);
    if (colon != std::string::npos) url.password = parsed->userinfo.substr(colon + 1);
  }

  url.target = parsed->rawPath.empty() ? "/" : parsed->rawPath;
  if (url.target[0] != '/') return invalid("url path is invalid");
  if (parsed->hasQuery) url.target += "?" + parsed->rawQuery;
  return url;
}

std::string hostPort(const std::string& host, bool ipv6Literal, uint16_t port) {
  std::string out = ipv6Literal ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace signaling

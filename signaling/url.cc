#include "signaling/url.h"

#include <algorithm>
#include <boost/asio/ip/address_v6.hpp>

namespace signaling {
namespace {

bool isAlpha(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool isDigit(char c) {
  return c >= '0' && c <= '9';
}

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), lower);
  return out;
}

int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  c = lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

std::optional<std::string> percentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') {
      out.push_back(s[i]);
      continue;
    }
    if (i + 2 >= s.size()) return std::nullopt;
    int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
    i += 2;
  }
  return out;
}

bool validRegName(std::string_view host) {
  if (host.empty()) return false;
  return std::all_of(host.begin(), host.end(), [](char c) {
    return isAlpha(c) || isDigit(c) || c == '-' || c == '.' || c == '_';
  });
}

base::Error invalid(const char* why) {
  return base::Error::make(why);
}

}  // namespace

base::Result<Url> parseUrl(std::string_view text) {
  for (char c : text) {
    auto u = static_cast<unsigned char>(c);
    if (u <= 0x20 || u >= 0x7f) return invalid("url holds a space, control or non-ascii byte");
  }
  Url url;

  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0 || !isAlpha(text[0]))
    return invalid("url has no scheme");
  std::string_view scheme = text.substr(0, colon);
  for (char c : scheme) {
    if (!isAlpha(c) && !isDigit(c) && c != '+' && c != '-' && c != '.')
      return invalid("url has no scheme");
  }
  url.scheme = toLower(scheme);
  std::string_view rest = text.substr(colon + 1);
  if (rest.substr(0, 2) != "//") return invalid("url has no authority");
  rest.remove_prefix(2);

  size_t authorityEnd = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, authorityEnd);
  std::string_view tail =
      authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.hasUserinfo = true;
    std::string_view userinfo = authority.substr(0, at);
    authority.remove_prefix(at + 1);
    std::string_view user = userinfo, pass;
    bool hasPass = false;
    if (size_t c = userinfo.find(':'); c != std::string_view::npos) {
      user = userinfo.substr(0, c);
      pass = userinfo.substr(c + 1);
      hasPass = true;
    }
    auto u = percentDecode(user);
    if (!u) return invalid("url user information has a bad escape");
    url.username = std::move(*u);
    if (hasPass) {
      auto p = percentDecode(pass);
      if (!p) return invalid("url user information has a bad escape");
      url.password = std::move(*p);
    }
  }

  std::string_view portText;
  bool hasPort = false;
  if (!authority.empty() && authority[0] == '[') {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return invalid("url host is invalid");
    std::string literal(authority.substr(1, close - 1));
    boost::system::error_code ec;
    auto addr = boost::asio::ip::make_address_v6(literal, ec);
    if (ec || addr.scope_id() != 0) return invalid("url host is invalid");
    url.host = toLower(literal);
    url.ipv6Literal = true;
    std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return invalid("url host is invalid");
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    std::string_view host = authority;
    if (size_t c = authority.find(':'); c != std::string_view::npos) {
      host = authority.substr(0, c);
      portText = authority.substr(c + 1);
      hasPort = true;
    }
    if (!validRegName(host)) return invalid("url host is invalid");
    url.host = toLower(host);
  }

  // An empty port after the colon means the scheme's default, as in "host:".
  if (hasPort && !portText.empty()) {
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), isDigit))
      return invalid("url port is invalid");
    unsigned long port = 0;
    for (char c : portText) port = port * 10 + static_cast<unsigned long>(c - '0');
    if (port == 0 || port > 65535) return invalid("url port is invalid");
    url.port = static_cast<uint16_t>(port);
  }

  if (size_t hash = tail.find('#'); hash != std::string_view::npos) tail = tail.substr(0, hash);
  if (tail.empty() || tail[0] == '?') {
    url.target = "/";
    url.target.append(tail);
  } else {
    url.target = std::string(tail);
  }
  return url;
}

std::string hostPort(const std::string& host, bool ipv6Literal, uint16_t port) {
  std::string out = ipv6Literal ? "[" + host + "]" : host;
  out += ':';
  out += std::to_string(port);
  return out;
}

}  // namespace signaling

/*
 * Judges the hosts of session endpoints: normalises host strings, matches them against allowlists,
 * recognises non-public IP addresses and local names, and extracts the host from ICE server URLs.
 * normalizeEndpointHost is the common first step, so allowlist entries and tested hosts are
 * compared in the same form, and trimSpace beneath it handles multi-byte white space.
 * privateEndpoint strips an IPv6 zone before parsing and falls back to local-name matching when
 * the text is not an address.
 */
#include "p2pcore/policy/hosts.h"

#include <array>

#include "base/unicode.h"

namespace p2pcore {
namespace {

// The Unicode White_Space code points, as UTF-8.
bool spaceAt(std::string_view s, size_t i, size_t& len) {
  // ASCII space and the control bytes from tab through carriage return are one-byte white space.
  auto c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) {
    len = 1;
    return true;
  }
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xc2\x85",     "\xc2\xa0",     "\xe1\x9a\x80", "\xe2\x80\x80", "\xe2\x80\x81",
      "\xe2\x80\x82", "\xe2\x80\x83", "\xe2\x80\x84", "\xe2\x80\x85", "\xe2\x80\x86",
      "\xe2\x80\x87", "\xe2\x80\x88", "\xe2\x80\x89", "\xe2\x80\x8a", "\xe2\x80\xa8",
      "\xe2\x80\xa9", "\xe2\x80\xaf", "\xe2\x81\x9f", "\xe3\x80\x80",
  };
  // Each entry is compared with the bytes starting at i; substr stops at the end of s, so a
  // truncated sequence never matches.
  for (std::string_view w : kWide) {
    if (s.substr(i, w.size()) == w) {
      len = w.size();
      return true;
    }
  }
  return false;
}

bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool localName(std::string_view host) {
  static constexpr std::string_view kNames[] = {"localhost", "local", "localdomain", "home.arpa"};
  for (std::string_view name : kNames) {
    if (host == name) return true;
    // A suffix counts only at a label boundary: "printer.local" matches, "mylocal" does not.
    if (host.size() > name.size() && endsWith(host, name) &&
        host[host.size() - name.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

// Parsed prefix lists, built once by privateIp: v4 is scanned for IPv4 addresses and v6 for IPv6
// addresses.
struct Ranges {
  std::vector<base::ip::Prefix> v4;
  std::vector<base::ip::Prefix> v6;
  Ranges() {
    for (const char* p :
         {"10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "127.0.0.0/8", "169.254.0.0/16",
          "224.0.0.0/24", "0.0.0.0/32", "224.0.0.0/4", "100.64.0.0/10"}) {
      v4.push_back(*base::ip::Prefix::parse(p));
    }
    for (const char* p : {"fc00::/7", "::1/128", "fe80::/10", "::/128", "ff00::/8"}) {
      v6.push_back(*base::ip::Prefix::parse(p));
    }
  }
};

}  // namespace

std::string_view trimSpace(std::string_view text) {
  size_t len = 0;
  while (!text.empty() && spaceAt(text, 0, len)) text.remove_prefix(len);
  // Scan backwards to the start of the last code point and test it.
  for (;;) {
    if (text.empty()) break;
    size_t start = text.size() - 1;
    // Steps back over at most two continuation bytes, so start lands on the lead byte of a
    // sequence of up to three bytes, the longest entry length in the table.
    while (start > 0 && text.size() - start < 3 &&
           (static_cast<unsigned char>(text[start]) & 0xc0) == 0x80) {
      --start;
    }
    // Stops unless the code point at start is white space that ends exactly at the end of text.
    if (!spaceAt(text, start, len) || start + len != text.size()) break;
    text.remove_suffix(len);
  }
  return text;
}

std::string normalizeEndpointHost(std::string_view host) {
  host = trimSpace(host);
  while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
  while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
  // Example: " [Example.COM.] " is trimmed and unbracketed to "Example.COM.", lower-cased, and
  // then loses its final dot to give "example.com"; only one trailing dot is dropped.
  std::string out = base::unicode::toLower(host);
  if (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

bool trustedHost(std::string_view host, const std::vector<std::string>& allowlist) {
  std::string normal = normalizeEndpointHost(host);
  for (const std::string& entry : allowlist) {
    // Each entry is normalised the same way, so an entry "[::1]" matches the host "::1"; an empty
    // allowlist trusts nothing.
    if (normalizeEndpointHost(entry) == normal) return true;
  }
  return false;
}

bool privateIp(const base::ip::Address& address) {
  // Built once, on first use.
  static const Ranges kRanges;
  base::ip::Address a = address.unmap();
  const auto& bytes = a.bytes16();
  // The low nibble of the second byte is the scope; for example, ff12::1 has 0x12 there, whose low
  // nibble is 2, so it counts.
  if (a.is6() && bytes[0] == 0xff && (bytes[1] & 0x0f) == 0x02)
    return true;  // ff02::/16, any flags
  for (const auto& p : a.is4() ? kRanges.v4 : kRanges.v6) {
    if (p.contains(a)) return true;
  }
  return false;
}

bool privateEndpoint(std::string_view host) {
  std::string normal = normalizeEndpointHost(host);
  size_t pct = normal.rfind('%');
  // A '%' at index 0 is not treated as a zone; otherwise "fe80::1%eth0" is judged by "fe80::1".
  if (pct != std::string::npos && pct != 0) {
    if (auto a = base::ip::parse(std::string_view(normal).substr(0, pct))) return privateIp(*a);
  }
  // If the text before '%' does not parse, the whole string is tried, and then the local names.
  if (auto a = base::ip::parse(normal)) return privateIp(*a);
  return localName(normal);
}

bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port) {
  constexpr auto kNpos = std::string_view::npos;
  // The last ':' splits, so "[::1]:3478" gives host "::1" and port "3478"; "host:" yields an empty
  // port, which is accepted.
  size_t colon = hostport.rfind(':');
  if (colon == kNpos) return false;
  std::string_view p = hostport.substr(colon + 1);
  if (p.find_first_of("[]") != kNpos) return false;
  std::string_view h;
  if (hostport[0] == '[') {
    size_t close = hostport.find(']');
    // The closing bracket must sit directly before the port colon.
    if (close == kNpos || close + 1 != colon) return false;
    h = hostport.substr(1, close - 1);
    if (h.find('[') != kNpos) return false;
  } else {
    h = hostport.substr(0, colon);
    // An unbracketed host holding another colon, such as "::1:3478", is refused.
    if (h.find(':') != kNpos || h.find_first_of("[]") != kNpos) return false;
  }
  host = h;
  port = p;
  return true;
}

base::Result<std::string> iceEndpointHost(std::string_view url) {
  size_t colon = url.find(':');
  // The scheme before the first ':' is not checked here; an empty scheme or a URL over 2048 bytes
  // is refused.
  if (colon == std::string_view::npos || colon == 0 || url.size() > 2048) {
    return base::Error::make("invalid ICE URL");
  }
  std::string_view rest = url.substr(colon + 1);
  if (rest.substr(0, 2) == "//") rest.remove_prefix(2);
  rest = rest.substr(0, rest.find('?'));
  if (rest.empty() || rest.find_first_of("/@#") != std::string_view::npos) {
    return base::Error::make("invalid ICE endpoint");
  }
  std::string_view host, port;
  // Example: "turn:[2001:db8::1]:3478?transport=udp" leaves "[2001:db8::1]:3478", which splits to
  // the host "2001:db8::1".
  if (splitHostPort(rest, host, port)) {
    while (!host.empty() && (host.front() == '[' || host.front() == ']')) host.remove_prefix(1);
    while (!host.empty() && (host.back() == '[' || host.back() == ']')) host.remove_suffix(1);
    return std::string(host);
  }
  // A bracketed host without a port, such as "[::1]", fails the split because its port text would
  // contain ']'.
  if (rest.size() >= 2 && rest.front() == '[' && rest.back() == ']') {
    return std::string(rest.substr(1, rest.size() - 2));
  }
  size_t colons = 0;
  for (char c : rest) colons += c == ':';
  // With fewer than two colons, the whole rest is a plain host; "stun:2001:db8::1" has several and
  // is refused.
  if (colons < 2) return std::string(rest);
  return base::Error::make("IPv6 ICE endpoint must be bracketed");
}

}  // namespace p2pcore

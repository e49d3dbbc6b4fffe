/*
 * Parses and formats textual IPv4 and IPv6 addresses and tests prefix membership. parse() sends
 * text containing a colon to parse6 and any other text to parse4, and parse6 hands a trailing
 * dotted part back to parse4. Both return raw bytes, which the Address factories wrap. An IPv4
 * address is stored in its mapped sixteen-byte form with is4_ set, so Prefix::contains can compare
 * bytes16() for both families and start 96 bits in for IPv4.
 */
#include "base/ip.h"

#include <algorithm>
#include <cstdio>

namespace base::ip {
namespace {

// Returns -1 for any non-hex character, which callers use to end a digit run.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::array<uint8_t, 4>> parse4(std::string_view s) {
  std::array<uint8_t, 4> out{};
  size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i >= s.size() || s[i] != '.') return std::nullopt;
      ++i;
    }
    size_t start = i;
    int value = 0;
    // At most three digits are taken per part, so "1234" stops early and then fails on the missing
    // dot. Three digits can reach 999, which the range check below rejects.
    while (i < s.size() && s[i] >= '0' && s[i] <= '9' && i - start < 3) {
      value = value * 10 + (s[i] - '0');
      ++i;
    }
    size_t digits = i - start;
    if (digits == 0 || value > 255) return std::nullopt;
    if (digits > 1 && s[start] == '0') return std::nullopt;  // no leading zeros
    out[part] = static_cast<uint8_t>(value);
  }
  // Trailing text after the fourth number, as in "1.2.3.4.5", is rejected.
  if (i != s.size()) return std::nullopt;
  return out;
}

std::optional<std::array<uint8_t, 16>> parse6(std::string_view s) {
  std::array<uint16_t, 8> groups{};
  int n = 0;
  // ellipsis holds the group index where "::" stood, or -1. A leading "::" sets it to 0 before any
  // group is read.
  int ellipsis = -1;
  size_t i = 0;
  if (s.size() >= 2 && s[0] == ':' && s[1] == ':') {
    ellipsis = 0;
    i = 2;
  } else if (!s.empty() && s[0] == ':') {
    return std::nullopt;
  }
  if (s.empty()) return std::nullopt;
  while (i < s.size()) {
    size_t d = 0;
    unsigned value = 0;
    // Up to five digits are read so that a group longer than four can be told apart. It is
    // rejected below, after the dotted-IPv4 check.
    while (i + d < s.size() && hexValue(s[i + d]) >= 0 && d < 5) {
      value = value * 16 + static_cast<unsigned>(hexValue(s[i + d]));
      ++d;
    }
    if (d == 0) return std::nullopt;
    if (i + d < s.size() && s[i + d] == '.') {
      // A dotted IPv4 address takes the last 32 bits.
      if (n > 6) return std::nullopt;
      // parse4 rereads from the start of this group, so the digits just scanned as hex become its
      // first decimal part. The dotted part must also run to the end of the text.
      auto v4 = parse4(s.substr(i));
      if (!v4) return std::nullopt;
      groups[n++] = static_cast<uint16_t>((*v4)[0] << 8 | (*v4)[1]);
      groups[n++] = static_cast<uint16_t>((*v4)[2] << 8 | (*v4)[3]);
      i = s.size();
      break;
    }
    if (d > 4 || n >= 8) return std::nullopt;
    groups[n++] = static_cast<uint16_t>(value);
    i += d;
    if (i == s.size()) break;
    if (s[i] != ':') return std::nullopt;
    ++i;
    if (i < s.size() && s[i] == ':') {
      if (ellipsis >= 0) return std::nullopt;
      ellipsis = n;
      ++i;
    } else if (i == s.size()) {
      return std::nullopt;  // a single trailing colon
    }
  }
  if (ellipsis < 0 && n != 8) return std::nullopt;
  if (ellipsis >= 0 && n > 7) return std::nullopt;  // "::" stands for at least one group
  std::array<uint16_t, 8> full{};
  if (ellipsis < 0) {
    full = groups;
  } else {
    // Groups after "::" move to the end and the gap stays zero. For "1::2:3" (ellipsis 1, n 3),
    // tail is 2, giving 1:0:0:0:0:0:2:3.
    int tail = n - ellipsis;
    for (int k = 0; k < ellipsis; ++k) full[k] = groups[k];
    for (int k = 0; k < tail; ++k) full[8 - tail + k] = groups[ellipsis + k];
  }
  std::array<uint8_t, 16> out{};
  for (int k = 0; k < 8; ++k) {
    out[2 * k] = static_cast<uint8_t>(full[k] >> 8);
    out[2 * k + 1] = static_cast<uint8_t>(full[k] & 0xff);
  }
  return out;
}

}  // namespace

Address Address::v4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  Address out;
  // The IPv4 bytes follow ::ffff:, so bytes16() matches the mapped form, and only is4_ keeps the
  // two apart in operator==.
  out.bytes_[10] = 0xff;
  out.bytes_[11] = 0xff;
  out.bytes_[12] = a;
  out.bytes_[13] = b;
  out.bytes_[14] = c;
  out.bytes_[15] = d;
  out.is4_ = true;
  return out;
}

Address Address::v6(const std::array<uint8_t, 16>& bytes) {
  Address out;
  out.bytes_ = bytes;
  return out;
}

bool Address::is4In6() const {
  if (is4_) return false;
  for (int i = 0; i < 10; ++i) {
    if (bytes_[i] != 0) return false;
  }
  return bytes_[10] == 0xff && bytes_[11] == 0xff;
}

Address Address::unmap() const {
  if (!is4In6()) return *this;
  return v4(bytes_[12], bytes_[13], bytes_[14], bytes_[15]);
}

std::string Address::toString() const {
  char buf[64];
  if (is4_ || is4In6()) {
    std::snprintf(buf, sizeof buf, "%s%u.%u.%u.%u", is4_ ? "" : "::ffff:", bytes_[12], bytes_[13],
                  bytes_[14], bytes_[15]);
    return buf;
  }
  uint16_t g[8];
  for (int k = 0; k < 8; ++k) g[k] = static_cast<uint16_t>(bytes_[2 * k] << 8 | bytes_[2 * k + 1]);
  // The longest run of two or more zero groups becomes "::" (the first on a tie).
  int bestStart = -1, bestLen = 0;
  // Example: 2001:db8:0:0:1:0:0:1 has two zero runs of length 2. The strict > keeps the first, and
  // the output is "2001:db8::1:0:0:1".
  for (int k = 0; k < 8;) {
    if (g[k] != 0) {
      ++k;
      continue;
    }
    int start = k;
    while (k < 8 && g[k] == 0) ++k;
    if (k - start > bestLen && k - start >= 2) {
      bestStart = start;
      bestLen = k - start;
    }
  }
  std::string out;
  for (int k = 0; k < 8; ++k) {
    if (k == bestStart) {
      out += "::";
      k += bestLen - 1;
      continue;
    }
    if (!out.empty() && out.back() != ':') out += ':';
    std::snprintf(buf, sizeof buf, "%x", g[k]);
    out += buf;
  }
  return out;
}

std::optional<Address> parse(std::string_view text) {
  if (text.find(':') != std::string_view::npos) {
    auto b = parse6(text);
    if (!b) return std::nullopt;
    return Address::v6(*b);
  }
  auto b = parse4(text);
  if (!b) return std::nullopt;
  return Address::v4((*b)[0], (*b)[1], (*b)[2], (*b)[3]);
}

std::optional<ZonedAddress> parseZoned(std::string_view text) {
  size_t pct = text.find('%');
  if (pct == std::string_view::npos) {
    auto a = parse(text);
    if (!a) return std::nullopt;
    return ZonedAddress{*a, {}};
  }
  std::string_view zone = text.substr(pct + 1);
  auto a = parse(text.substr(0, pct));
  // A zone is accepted only on an IPv6 address, and its characters are not checked.
  if (!a || a->is4() || zone.empty()) return std::nullopt;
  return ZonedAddress{*a, std::string(zone)};
}

Prefix::Prefix(Address base, int bits) : base_(base), bits_(bits) {}

std::optional<Prefix> Prefix::parse(std::string_view text) {
  size_t slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto a = ip::parse(text.substr(0, slash));
  std::string_view len = text.substr(slash + 1);
  // The length must be 1-3 decimal digits with no leading zero, so "0" passes but "08" does not.
  if (!a || len.empty() || len.size() > 3 || (len.size() > 1 && len[0] == '0')) return std::nullopt;
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  if (bits > (a->is4() ? 32 : 128)) return std::nullopt;
  return Prefix(*a, bits);
}

bool Prefix::contains(const Address& a) const {
  if (a.is4() != base_.is4()) return false;
  int offset = a.is4() ? 12 * 8 : 0;
  int total = offset + bits_;
  const auto& x = a.bytes16();
  const auto& y = base_.bytes16();
  for (int bit = offset; bit < total; bit += 8) {
    int take = std::min(8, total - bit);
    uint8_t mask = static_cast<uint8_t>(0xff << (8 - take));
    if ((x[bit / 8] & mask) != (y[bit / 8] & mask)) return false;
  }
  return true;
}

}  // namespace base::ip

/*
 * Parses a NO_PROXY value into rules and answers whether a host:port goes direct. parse splits on
 * commas, trims and lowercases each entry, then sorts it: "*" sets all_, anything with "/" is
 * tried as a CIDR range, an IP literal becomes an address entry, and any other host becomes a
 * domain suffix, each with an optional port. bypass lowercases the host the same way, then tries
 * localhost and loopback, all_, addresses, ranges and domains in that order. A malformed entry is
 * dropped silently, so parse never fails.
 */
#include "signaling/no_proxy.h"

#include <algorithm>

#include "base/ascii.h"

namespace signaling {
namespace {

// Strips only spaces and tabs; other whitespace stays part of the entry.
std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// IPv4 written in IPv6 form is the same host.
std::optional<base::ip::Address> parseAddress(std::string_view text) {
  auto addr = base::ip::parse(text);
  if (!addr) return std::nullopt;
  return addr->unmap();
}

bool isLoopback(const base::ip::Address& a) {
  if (a.is4()) return a.bytes4()[0] == 127;
  return a == *base::ip::parse("::1");
}

// Digits only, 1..65535; an empty text is no port at all.
struct Port {
  bool valid = false;
  std::optional<uint16_t> value;
};
// An empty text is valid with no value, so the entry matches every port. "8080" gives 8080, while
// "0" and "65536" fail. The length check comes first, so the loop sees at most five digits and
// cannot overflow.
Port parsePort(std::string_view text) {
  if (text.empty()) return {true, std::nullopt};
  if (text.size() > 5) return {};
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return {};
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return {};
  return {true, static_cast<uint16_t>(value)};
}

// "host:port" or "[v6]:port" split as a host and a port; a bare host (an IPv6 literal
// included) comes back with no port.
struct HostPort {
  std::string_view host;
  std::string_view port;
};
HostPort splitHostPort(std::string_view entry) {
  if (!entry.empty() && entry.front() == '[') {
    size_t close = entry.find(']');
    if (close == std::string_view::npos) return {entry, {}};
    std::string_view host = entry.substr(1, close - 1);
    std::string_view after = entry.substr(close + 1);
    if (after.empty()) return {host, {}};
    if (after.front() != ':') return {entry, {}};
    return {host, after.substr(1)};
  }
  size_t colon = entry.find(':');
  // Two or more colons mean a bare IPv6 literal such as "::1", which is kept whole with no port.
  if (colon == std::string_view::npos || entry.find(':', colon + 1) != std::string_view::npos)
    return {entry, {}};
  return {entry.substr(0, colon), entry.substr(colon + 1)};
}

}  // namespace

NoProxyList NoProxyList::parse(std::string_view text) {
  NoProxyList list;
  while (!text.empty()) {
    size_t comma = text.find(',');
    // Entries are lowercased here and the host in bypass is too, so matching ignores case.
    std::string entryText = base::ascii::toLower(trim(text.substr(0, comma)));
    // For the last entry find gives npos, substr keeps the rest, and text becomes empty to end the
    // loop.
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    std::string_view entry = entryText;
    if (entry.empty()) continue;
    if (entry == "*") {
      list.all_ = true;
      continue;
    }

    // A range takes no port. One that does not parse is dropped rather than tried as a host.
    if (entry.find('/') != std::string_view::npos) {
      if (auto range = base::ip::Prefix::parse(entry)) list.ranges_.push_back(*range);
      continue;
    }

    auto [host, portText] = splitHostPort(entry);
    Port port = parsePort(portText);
    // A bad port drops the whole entry rather than widening it to every port.
    if (!port.valid || host.empty()) continue;
    if (auto addr = parseAddress(host)) {
      list.addresses_.push_back({*addr, port.value});
      continue;
    }
    DomainEntry domain;
    domain.port = port.value;
    // "*.example.com" becomes ".example.com" and then takes the subdomains-only branch below.
    if (host.substr(0, 2) == "*.") host.remove_prefix(1);
    if (host.front() == '.') {
      domain.matchesSelf = false;
      domain.suffix = std::string(host);
    } else {
      domain.suffix = "." + std::string(host);
    }
    // This rejects an entry that was only "." or "*.", whose suffix would be a lone ".".
    if (domain.suffix.size() < 2) continue;
    list.domains_.push_back(std::move(domain));
  }
  return list;
}

bool NoProxyList::bypass(std::string_view hostIn, uint16_t port) const {
  std::string host = base::ascii::toLower(trim(hostIn));
  if (host == "localhost") return true;
  auto addr = parseAddress(host);
  if (addr && isLoopback(*addr)) return true;
  if (all_) return true;
  if (addr) {
    for (const auto& e : addresses_) {
      // An entry without a port matches any port.
      if (e.address == *addr && (!e.port || *e.port == port)) return true;
    }
    for (const auto& r : ranges_) {
      if (r.contains(*addr)) return true;
    }
  }
  for (const auto& d : domains_) {
    // With suffix ".example.com", "api.example.com" matches through ends_with, and "example.com"
    // matches only when matchesSelf. "badexample.com" fails because the suffix keeps its dot.
    bool hit = (host.size() > d.suffix.size() && host.ends_with(d.suffix)) ||
               (d.matchesSelf && std::string_view(host) == std::string_view(d.suffix).substr(1));
    if (hit && (!d.port || *d.port == port)) return true;
  }
  return false;
}

}  // namespace signaling

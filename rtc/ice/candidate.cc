/*
 * Parses ICE candidate attribute lines into Candidate values and formats them back. parseCandidate
 * trims the line, strips optional "a=" and "candidate:" prefixes, splits on spaces and checks the
 * eight fixed fields in order. It then reads an optional raddr and rport, followed by name/value
 * extension pairs, where tcptype gets its own checks. formatCandidate writes the fields back in
 * that same order. The helpers above them check character classes and parse bounded decimal
 * numbers.
 */
#include "rtc/ice/candidate.h"

#include <charconv>
#include <limits>

#include "base/ascii.h"

namespace rtc::ice {

namespace {

// The foundation field may contain only these characters, and at most 32 of them.
bool isIceChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// token = 1*(alphanum / "!" / "#" / "$" / "%" / "&" / "'" / "*" / "+" / "-" / "." / "^" / "_"
//           / "`" / "{" / "|" / "}" / "~")
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  for (char t : std::string_view("!#$%&'*+-.^_`{|}~")) {
    if (c == t) return true;
  }
  return false;
}

bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!isTokenChar(c)) return false;
  }
  return true;
}

bool isVisible(std::string_view s) {
  for (char c : s) {
    if (static_cast<unsigned char>(c) < 0x21 || static_cast<unsigned char>(c) > 0x7E) return false;
  }
  return true;
}

// An IPv4 or IPv6 address or a host name: visible characters without spaces.
bool isConnectionAddress(std::string_view s) {
  return !s.empty() && s.size() <= 255 && isVisible(s);
}

// Only plain digits pass, so a sign or a space is refused, and at most maxDigits of them (10 at
// most here), so the uint64_t parse cannot overflow. The range check against T comes after: a port
// "65536" has 5 digits but exceeds uint16_t, so it gives nullopt.
template <class T>
std::optional<T> parseNumber(std::string_view s, size_t maxDigits) {
  if (s.empty() || s.size() > maxDigits) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  if (v > std::numeric_limits<T>::max()) return std::nullopt;
  return static_cast<T>(v);
}

// A run of spaces counts as one separator and leading or trailing spaces give no field, so "a  b "
// yields {"a", "b"}. Tabs do not split fields, but parseCandidate has already refused any tab left
// inside the line.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

base::Error bad(std::string_view what) {
  return base::Error::make("invalid candidate: " + std::string(what));
}

}  // namespace

std::string_view toString(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kServerReflexive:
      return "srflx";
    case CandidateType::kPeerReflexive:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
  }
  // Reached only for a value outside the enumerators; it falls back to "host".
  return "host";
}

std::optional<CandidateType> candidateTypeFromString(std::string_view text) {
  std::string t = base::ascii::toLower(text);
  if (t == "host") return CandidateType::kHost;
  if (t == "srflx") return CandidateType::kServerReflexive;
  if (t == "prflx") return CandidateType::kPeerReflexive;
  if (t == "relay") return CandidateType::kRelay;
  return std::nullopt;
}

base::Result<Candidate> parseCandidate(std::string_view line) {
  // Surrounding white space and a line end are not part of the value.
  while (!line.empty() && (line.back() == '\r' || line.back() == '\n' || line.back() == ' ' ||
                           line.back() == '\t')) {
    line.remove_suffix(1);
  }
  while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
  // Each prefix is matched without regard to case and removed at most once, "a=" first.
  if (base::ascii::startsWithFold(line, "a=")) line.remove_prefix(2);
  if (base::ascii::startsWithFold(line, "candidate:")) line.remove_prefix(10);
  // After trimming, any character other than a space outside 0x21..0x7E, such as a tab, CR or
  // non-ASCII byte, refuses the line.
  for (char c : line) {
    if (c != ' ' && !isVisible(std::string_view(&c, 1))) return bad("control character");
  }

  auto f = splitSpaces(line);
  // The fixed fields are foundation, component, transport, priority, address, port, the word "typ"
  // and the type.
  if (f.size() < 8) return bad("too few fields");
  Candidate c;
  if (f[0].size() > 32) return bad("foundation");
  for (char ch : f[0]) {
    if (!isIceChar(ch)) return bad("foundation");
  }
  c.foundation = std::string(f[0]);
  auto component = parseNumber<uint32_t>(f[1], 3);
  // At most 3 digits, so "0256" is refused while "007" gives 7.
  if (!component || *component < 1 || *component > 256) return bad("component");
  c.component = *component;
  if (!isToken(f[2])) return bad("transport");
  c.transport = base::ascii::toLower(f[2]);
  // Up to 10 digits that must fit uint32_t, so "4294967296" is refused.
  auto priority = parseNumber<uint32_t>(f[3], 10);
  if (!priority) return bad("priority");
  c.priority = *priority;
  if (!isConnectionAddress(f[4])) return bad("address");
  c.address = std::string(f[4]);
  auto port = parseNumber<uint16_t>(f[5], 5);
  if (!port) return bad("port");
  c.port = *port;
  if (!base::ascii::equalFold(f[6], "typ")) return bad("missing typ");
  auto type = candidateTypeFromString(f[7]);
  if (!type) return bad("type");
  c.type = *type;

  size_t i = 8;
  // raddr and then rport are read only directly after the type and only in that order; either one
  // appearing later is refused at the extension check below.
  if (i + 1 < f.size() && base::ascii::equalFold(f[i], "raddr")) {
    if (!isConnectionAddress(f[i + 1])) return bad("raddr");
    c.relatedAddress = std::string(f[i + 1]);
    i += 2;
  }
  if (i + 1 < f.size() && base::ascii::equalFold(f[i], "rport")) {
    auto rport = parseNumber<uint16_t>(f[i + 1], 5);
    if (!rport) return bad("rport");
    c.relatedPort = *rport;
    i += 2;
  }
  // The remaining fields are name/value pairs, and an odd count is refused. tcptype is
  // lower-cased, must be active, passive or so, and may appear once; other names keep their case.
  for (; i < f.size(); i += 2) {
    if (i + 1 >= f.size()) return bad("extension without value");
    if (!isToken(f[i])) return bad("extension name");
    std::string name(f[i]);
    if (base::ascii::equalFold(name, "tcptype")) {
      std::string t = base::ascii::toLower(f[i + 1]);
      if (t != "active" && t != "passive" && t != "so") return bad("tcptype");
      if (!c.tcpType.empty()) return bad("repeated tcptype");
      c.tcpType = t;
      continue;
    }
    if (base::ascii::equalFold(name, "raddr") || base::ascii::equalFold(name, "rport")) {
      return bad("misplaced " + base::ascii::toLower(name));
    }
    c.extensions.emplace_back(std::move(name), std::string(f[i + 1]));
  }
  return c;
}

// Writes no "a=" prefix. Since parsing lower-cases transport and tcptype, a parsed line comes back
// in that normalized form, with raddr and rport written whenever they are set.
std::string formatCandidate(const Candidate& c) {
  std::string out = "candidate:";
  out += c.foundation;
  out += ' ';
  out += std::to_string(c.component);
  out += ' ';
  out += c.transport;
  out += ' ';
  out += std::to_string(c.priority);
  out += ' ';
  out += c.address;
  out += ' ';
  out += std::to_string(c.port);
  out += " typ ";
  out += toString(c.type);
  if (c.relatedAddress) {
    out += " raddr ";
    out += *c.relatedAddress;
  }
  if (c.relatedPort) {
    out += " rport ";
    out += std::to_string(*c.relatedPort);
  }
  if (!c.tcpType.empty()) {
    out += " tcptype ";
    out += c.tcpType;
  }
  for (const auto& [name, value] : c.extensions) {
    out += ' ';
    out += name;
    out += ' ';
    out += value;
  }
  return out;
}

}  // namespace rtc::ice

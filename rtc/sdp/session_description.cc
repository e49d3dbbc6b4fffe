/*
 * Parses description text into SessionDescription and writes it back. parse walks the lines in
 * order: the first must be v=0, and every m= line opens a new MediaSection. From then on a= and c=
 * lines attach to the newest section, while v=, o=, s= and t= are refused; all other lines are
 * kept verbatim in otherLines. serialize emits a fixed order (v, o, s, other session lines, c, t,
 * attributes, then each section's m, c, other lines and attributes), so lines interleaved
 * differently in the input come out regrouped.
 */
#include "rtc/sdp/session_description.h"

#include <charconv>

namespace rtc::sdp {
namespace {

// Every parse error carries this one prefix.
base::Error invalid(std::string_view what) {
  return base::Error::make("invalid session description: " + std::string(what));
}

// Token characters of RFC 8866 (attribute names, media types, protocols).
bool tokenChar(char c) {
  if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  switch (c) {
    case '!':
    case '#':
    case '$':
    case '%':
    case '&':
    case '\'':
    case '*':
    case '+':
    case '-':
    case '.':
    case '^':
    case '_':
    case '`':
    case '{':
    case '|':
    case '}':
    case '~':
      return true;
    default:
      return false;
  }
}

// Empty is not a token, so "a=" and "a=:x" fail as bad attribute names.
bool isToken(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (!tokenChar(c)) return false;
  }
  return true;
}

// Values may hold any byte but NUL, CR and LF; tabs and UTF-8 are fine.
bool validValue(std::string_view s) {
  for (char c : s) {
    if (c == '\0' || c == '\r' || c == '\n') return false;
  }
  return true;
}

// Runs of spaces, and leading or trailing ones, give no empty parts; only the space character
// separates, so a tab stays inside a part.
std::vector<std::string_view> splitSpaces(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && s[i] == ' ') ++i;
    size_t start = i;
    while (i < s.size() && s[i] != ' ') ++i;
    if (i > start) out.push_back(s.substr(start, i - start));
  }
  return out;
}

// Parsed into unsigned so values above 65535 are refused rather than wrapped; empty, signed or too
// large strings fail in from_chars or the bound check.
std::optional<uint16_t> parsePort(std::string_view s) {
  unsigned v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v > 65535) return std::nullopt;
  return static_cast<uint16_t>(v);
}

// Example: "application 9/2 UDP/DTLS/SCTP webrtc-datachannel" gives port 9, portCount 2, proto
// "UDP/DTLS/SCTP" and one format. Formats are not checked, and the protocol may hold '/' besides
// token characters.
base::Result<MediaSection> parseMediaLine(std::string_view value) {
  auto parts = splitSpaces(value);
  if (parts.size() < 4) return invalid("media line needs a port, a protocol and a format");
  MediaSection m;
  if (!isToken(parts[0])) return invalid("bad media type");
  m.media = std::string(parts[0]);
  std::string_view port = parts[1];
  if (auto slash = port.find('/'); slash != std::string_view::npos) {
    auto count = parsePort(port.substr(slash + 1));
    if (!count) return invalid("bad port count");
    m.portCount = *count;
    port = port.substr(0, slash);
  }
  auto p = parsePort(port);
  if (!p) return invalid("bad media port");
  m.port = *p;
  for (char c : parts[2]) {
    if (!tokenChar(c) && c != '/') return invalid("bad media protocol");
  }
  m.proto = std::string(parts[2]);
  for (size_t i = 3; i < parts.size(); ++i) m.formats.emplace_back(parts[i]);
  return m;
}

// Splits at the first colon only, so "fmtp:96 a:b" has name "fmtp" and value "96 a:b"; without a
// colon the whole value is the name and the value stays empty.
base::Result<Attribute> parseAttribute(std::string_view value) {
  Attribute a;
  size_t colon = value.find(':');
  std::string_view name = value.substr(0, colon);
  if (!isToken(name)) return invalid("bad attribute name");
  a.name = std::string(name);
  if (colon != std::string_view::npos) a.value = std::string(value.substr(colon + 1));
  return a;
}

}  // namespace

// Linear scan returning a copy; later duplicates are seen only through all().
std::optional<std::string> AttributeList::first(std::string_view name) const {
  for (const auto& a : attributes) {
    if (a.name == name) return a.value;
  }
  return std::nullopt;
}

std::vector<std::string> AttributeList::all(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& a : attributes) {
    if (a.name == name) out.push_back(a.value);
  }
  return out;
}

base::Result<SessionDescription> parse(std::string_view text) {
  // Checked before any work, so an oversized text costs nothing to refuse.
  if (text.size() > kMaxDescriptionBytes) return invalid("too large");
  SessionDescription d;
  bool sawVersion = false, sawOrigin = false, sawName = false;
  MediaSection* current = nullptr;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t eol = text.find('\n', pos);
    // When no LF remains, npos as the count takes the rest of the text, so a last line without a
    // newline is still read.
    std::string_view line = text.substr(pos, eol == std::string_view::npos ? eol : eol - pos);
    pos = eol == std::string_view::npos ? text.size() : eol + 1;
    // Only one CR before the LF is removed.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) continue;  // tolerate blank lines and a missing final newline

    if (line.size() < 2 || line[1] != '=' || line[0] < 'a' || line[0] > 'z') {
      return invalid("line is not of the form x=value");
    }
    const char type = line[0];
    std::string_view value = line.substr(2);
    // Splitting already removed the LF and one trailing CR, so this catches a NUL or a CR left
    // inside the line.
    if (!validValue(value)) return invalid("control character in a line");

    // Runs before any other check, so a first non-blank line of any other type fails.
    if (!sawVersion) {
      if (type != 'v' || value != "0") return invalid("must start with v=0");
      sawVersion = true;
      continue;
    }
    if (type == 'm') {
      auto m = parseMediaLine(value);
      if (!m.ok()) return m.error();
      d.media.push_back(std::move(m).value());
      // current is re-taken after every push_back because growing the vector moves earlier
      // sections.
      current = &d.media.back();
      continue;
    }
    if (type == 'a') {
      auto a = parseAttribute(value);
      if (!a.ok()) return a.error();
      if (current != nullptr) {
        current->attributes.push_back(std::move(a).value());
      } else {
        d.attributes.push_back(std::move(a).value());
      }
      continue;
    }
    if (type == 'c') {
      if (current != nullptr) {
        current->connection = std::string(value);
      } else {
        d.connection = std::string(value);
      }
      continue;
    }
    // Past the first m= line, session-level types are refused and the rest (b=, i=, k= ...) are
    // stored raw, type included.
    if (current != nullptr) {
      if (type == 'v' || type == 'o' || type == 's' || type == 't') {
        return invalid("session-level line inside a media section");
      }
      current->otherLines.push_back(std::string(line));
      continue;
    }
    switch (type) {
      case 'v':
        return invalid("repeated version line");
      case 'o':
        if (sawOrigin) return invalid("repeated origin line");
        sawOrigin = true;
        d.origin = std::string(value);
        break;
      case 's':
        if (sawName) return invalid("repeated session name");
        sawName = true;
        d.sessionName = std::string(value);
        break;
      case 't':
        d.timing = std::string(value);  // the last one wins; repeats are legal
        break;
      default:
        d.otherLines.push_back(std::string(line));
    }
  }
  // Reached when the text held only blank lines.
  if (!sawVersion) return invalid("empty");
  if (!sawOrigin) return invalid("missing origin line");
  if (!sawName) return invalid("missing session name");
  return d;
}

// Fields are written as stored, with no checks; a CR or LF inside one becomes a line break in the
// output.
std::string serialize(const SessionDescription& d) {
  std::string out;
  auto line = [&out](char type, std::string_view value) {
    out += type;
    out += '=';
    out += value;
    out += "\r\n";
  };
  auto attrs = [&line](const AttributeList& list) {
    for (const auto& a : list.attributes) {
      // An empty value writes a bare flag, so "a=x:" read by parse comes back as "a=x".
      line('a', a.value.empty() ? a.name : a.name + ":" + a.value);
    }
  };
  line('v', "0");
  line('o', d.origin);
  line('s', d.sessionName);
  // otherLines already hold their "x=" prefix, so they are written directly.
  for (const auto& l : d.otherLines) out += l + "\r\n";
  if (d.connection) line('c', *d.connection);
  line('t', d.timing);
  attrs(d);
  for (const auto& m : d.media) {
    std::string ml = m.media + " " + std::to_string(m.port);
    if (m.portCount) ml += "/" + std::to_string(*m.portCount);
    ml += " " + m.proto;
    for (const auto& f : m.formats) ml += " " + f;
    line('m', ml);
    if (m.connection) line('c', *m.connection);
    for (const auto& l : m.otherLines) out += l + "\r\n";
    attrs(m);
  }
  return out;
}

}  // namespace rtc::sdp

/*
 * Parses an ICE server URL of the form scheme:host[:port][?transport=...] into a ServerUrl with
 * its kind, host and port. It works in stages: it takes the scheme, splits off the query, reads
 * the host (bracketed or plain) and then the port. Any stage that fails returns an error and
 * produces no partial result.
 */
#include "rtc/ice/ice_server.h"

#include <cctype>
#include <charconv>

#include "base/ascii.h"

namespace rtc::ice {

namespace {

// Plain hosts allow only letters, digits, '-', '.' and '_', so text such as "user@host" or
// "host/path" is rejected.
bool validHostChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_';
}

}  // namespace

base::Result<ServerUrl> parseServerUrl(std::string_view url) {
  ServerUrl out;
  // The scheme is everything before the first colon, lowercased, so "TURN:h" is read like
  // "turn:h".
  size_t colon = url.find(':');
  if (colon == std::string_view::npos) return base::Error::make("ICE server URL has no scheme");
  std::string scheme = base::ascii::toLower(url.substr(0, colon));
  std::string_view rest = url.substr(colon + 1);
  std::string_view query;
  // The query starts at the first '?' and is removed before the host is parsed.
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  if (scheme == "stun") {
    out.kind = ServerKind::kStun;
    out.port = 3478;
  } else if (scheme == "turn") {
    out.kind = ServerKind::kTurnUdp;
    out.port = 3478;
  } else if (scheme == "turns") {
    out.kind = ServerKind::kTurnTls;
    out.port = 5349;
  } else {
    return base::Error::make("ICE server URL scheme is not supported");
  }

  // The query must be exactly "transport=udp" or "transport=tcp", in any case. For example,
  // "turn:h?transport=tcp" becomes kTurnTcp, while "turns:h?transport=tcp" stays kTurnTls.
  if (!query.empty()) {
    if (out.kind == ServerKind::kStun) return base::Error::make("STUN URL has a query");
    std::string q = base::ascii::toLower(query);
    if (q == "transport=udp") {
      if (out.kind == ServerKind::kTurnTls) {
        return base::Error::make("TURN over DTLS is not supported");
      }
    } else if (q == "transport=tcp") {
      if (out.kind == ServerKind::kTurnUdp) out.kind = ServerKind::kTurnTcp;
    } else {
      return base::Error::make("TURN URL has an unknown transport");
    }
  }

  std::string_view portText;
  // For a bracketed host, "[::1]:3479" gives host "::1" and port text "3479".
  if (!rest.empty() && rest.front() == '[') {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return base::Error::make("ICE server URL host is invalid");
    out.host = std::string(rest.substr(1, close - 1));
    rest = rest.substr(close + 1);
    if (!rest.empty()) {
      if (rest.front() != ':') return base::Error::make("ICE server URL host is invalid");
      portText = rest.substr(1);
      if (portText.empty()) return base::Error::make("ICE server URL port is invalid");
    }
    for (char c : out.host) {
      if (!(std::isxdigit(static_cast<unsigned char>(c)) || c == ':' || c == '.')) {
        return base::Error::make("ICE server URL host is invalid");
      }
    }
  } else {
    // The last colon splits off the port. Any colon left in the host then fails validHostChar.
    size_t pc = rest.rfind(':');
    if (pc != std::string_view::npos) {
      portText = rest.substr(pc + 1);
      rest = rest.substr(0, pc);
      if (portText.empty()) return base::Error::make("ICE server URL port is invalid");
    }
    out.host = std::string(rest);
    for (char c : out.host) {
      if (!validHostChar(c)) return base::Error::make("ICE server URL host is invalid");
    }
  }
  if (out.host.empty()) return base::Error::make("ICE server URL host is empty");
  // from_chars must consume the whole text, so "80x", "0" and "65536" are rejected. With no port,
  // the scheme's default of 3478 or 5349 stays.
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535) {
      return base::Error::make("ICE server URL port is invalid");
    }
    out.port = static_cast<uint16_t>(port);
  }
  return out;
}

}  // namespace rtc::ice

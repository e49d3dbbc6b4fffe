/*
 * Decides whether a session ticket may be used for a request. validateTicket runs its checks in a
 * fixed order and returns the first refusal, each made with SDK_INVALID_SESSION and a cause. The
 * checks cover the request's policy and platform, the ticket's binding to the request, its
 * fallback fields, field sizes, expiry window, signaling URL and ICE servers. Last, it checks that
 * rtcConfiguration can be built from the ticket. validConnectToken, sessionExpiresAt and
 * lastPathElement are small helpers.
 */
#include "p2pcore/ticket_validation.h"

#include <chrono>

#include "base/url.h"
#include "p2pcore/errors.h"
#include "p2pcore/hosts.h"
#include "p2pcore/ice_config.h"

namespace p2pcore {
namespace {

constexpr std::string_view kSignalingPathPrefix = "/v1/operator/p2p/";
// The connect deadline may lie at most 35 seconds after now, and the session end at most 4 hours
// after now.
constexpr auto kMaxConnectWindow = std::chrono::seconds(35);
constexpr auto kMaxSessionLife = std::chrono::hours(4);

base::Error refuse(std::string cause) {
  return makeError(SDK_INVALID_SESSION, std::move(cause));
}

bool isPolicy(const TransportPolicy& p) {
  return p == TransportPolicy::DIRECT_ONLY || p == TransportPolicy::TURN_ONLY;
}

bool bindingMatches(const SessionRequest& r, const SessionTicket& t) {
  // Besides matching the request, the ticket must carry a session ID, a stream ID and a connect
  // token.
  return t.DeviceID == r.DeviceID && t.ApplicationID == r.ApplicationID && !t.SessionID.empty() &&
         !t.StreamID.empty() && !t.ConnectToken.empty() && t.TransportPolicy == r.TransportPolicy &&
         t.FallbackFromSessionID == r.FallbackFromSessionID && t.FallbackReason == r.FallbackReason;
}

bool fallbackBindingValid(const SessionTicket& t) {
  if (t.TransportPolicy == TransportPolicy::DIRECT_ONLY) {
    return t.FallbackFromSessionID.empty() && t.FallbackReason.empty();
  }
  // A non-Direct ticket must name the session it falls back from (up to 128 bytes, and not its own
  // ID) and give one of the two reasons.
  return !t.FallbackFromSessionID.empty() && t.FallbackFromSessionID.size() <= 128 &&
         t.FallbackFromSessionID != t.SessionID &&
         (t.FallbackReason == FallbackReason::DIRECT_TIMEOUT ||
          t.FallbackReason == FallbackReason::ICE_FAILED);
}

bool withinSizeLimits(const SessionTicket& t) {
  return t.DeviceID.size() <= 256 && t.ApplicationID.size() <= 128 && t.SessionID.size() <= 128 &&
         t.StreamID.size() <= 128 && t.ConnectToken.size() <= 8192 && t.SignalingURL.size() <= 2048;
}

bool expiryValid(const SessionTicket& t, Time now) {
  // With now = T, ConnectExpiresAt must lie in (T, T+35s], and SessionExpiresAt must come after
  // ConnectExpiresAt and no later than T+4h.
  return t.ConnectExpiresAt > now && t.SessionExpiresAt > now &&
         t.SessionExpiresAt > t.ConnectExpiresAt && t.ConnectExpiresAt <= now + kMaxConnectWindow &&
         t.SessionExpiresAt <= now + kMaxSessionLife;
}

base::Error checkSignalingURL(const SessionTicket& t, const Config& config) {
  auto parsed = base::url::parse(t.SignalingURL);
  // Userinfo, a query or a fragment in the URL is refused outright.
  if (!parsed.ok() || parsed->host.empty() || parsed->hasUserinfo || !parsed->rawQuery.empty() ||
      !parsed->fragment.empty()) {
    return refuse("signaling URL is invalid");
  }
  const base::url::Url& u = *parsed;
  if (u.scheme != "wss") return refuse("signaling URL must use wss");
  // An explicit port is allowed only when it is 443.
  if (!u.port.empty() && u.port != "443") {
    return refuse("signaling URL must use the default TLS port");
  }
  if (privateEndpoint(u.host)) return refuse("signaling endpoint is not public");
  if (!trustedHost(u.host, config.TrustedGatewayHosts)) {
    return refuse("signaling host is not trusted");
  }
  if (!validConnectToken(t.ConnectToken)) return refuse("connect token format is invalid");
  // Both path checks must pass: with StreamID "abc", "/v1/operator/p2p/abc/" passes this one,
  // since trailing slashes are stripped, but fails the exact comparison below.
  if (lastPathElement(u.path) != t.StreamID) {
    return refuse("signaling URL is not bound to stream ID");
  }
  // The stream ID is escaped as a path segment before the comparison, so the path must be exactly
  // the prefix followed by that segment.
  if (u.path != std::string(kSignalingPathPrefix) + base::url::escapePathSegment(t.StreamID)) {
    return refuse("signaling path is invalid");
  }
  return {};
}

base::Error checkICEServers(const SessionTicket& t, const Config& config) {
  if (t.ICEServers.size() > 8) return refuse("too many ICE servers");
  const bool direct = t.TransportPolicy == TransportPolicy::DIRECT_ONLY;
  const bool turnOnly = t.TransportPolicy == TransportPolicy::TURN_ONLY;
  for (const ICEServer& server : t.ICEServers) {
    if (server.URLs.size() > 16) return refuse("too many ICE server URLs");
    bool anyTurn = false;
    for (const std::string& url : server.URLs) {
      auto host = iceEndpointHost(url);
      if (!host.ok()) return refuse("ICE endpoint is invalid");
      if (!trustedHost(*host, config.TrustedICEHosts)) {
        return refuse("ICE endpoint host is not trusted: " + *host);
      }
      if (privateEndpoint(*host)) return refuse("private ICE endpoint is not allowed: " + *host);
      // A Direct ticket may hold no TURN URL, and a TURN-only ticket only TURN URLs.
      bool turn = isTurnURL(url);
      anyTurn = anyTurn || turn;
      if (turn && direct) return refuse("Direct ticket must not contain TURN");
      if (!turn && turnOnly) return refuse("TURN ticket must contain only TURN URLs");
    }
    // A credential expiry that is set needs at least one TURN URL on that server and must fall
    // after the connect deadline; a deadline at T+30s refuses an expiry of exactly T+30s.
    if (!isZero(server.ExpiresAt) && (!anyTurn || server.ExpiresAt <= t.ConnectExpiresAt)) {
      return refuse("TURN credential expiry is invalid");
    }
    if (direct && (!server.Username.empty() || !server.Credential.empty())) {
      return refuse("Direct ticket must not contain ICE credentials");
    }
    if (turnOnly && (server.Username.empty() || server.Credential.empty())) {
      return refuse("TURN credentials are required");
    }
  }
  return {};
}

}  // namespace

base::Error validateTicket(const SessionRequest& request, const SessionTicket& ticket,
                           const Config& config, const WallClock& now) {
  // The request must name DIRECT_ONLY or TURN_ONLY; bindingMatches then holds the ticket to that
  // same policy.
  if (!isPolicy(request.TransportPolicy)) return refuse("transport policy is required");
  if (!request.ClientPlatform.Valid() || !ticket.ClientPlatform.Valid() ||
      request.ClientPlatform != ticket.ClientPlatform) {
    return refuse("client platform is unsupported or mismatched");
  }
  if (!bindingMatches(request, ticket)) return refuse("ticket binding is incomplete or mismatched");
  // A ticket with RelayOnly set is refused whatever else it holds.
  if (ticket.RelayOnly) return refuse("legacy relay-only tickets are not accepted");
  // When either field is set, DataPathPolicy must equal TransportPolicy and ProtocolVersion must
  // equal kTicketProtocolVersion.
  if (!ticket.DataPathPolicy.empty() || !ticket.ProtocolVersion.empty()) {
    if (ticket.DataPathPolicy != ticket.TransportPolicy ||
        ticket.ProtocolVersion != kTicketProtocolVersion) {
      return refuse("connectivity ticket policy binding is invalid");
    }
  }
  if (config.Profile == ConnectionProfile::SOVEREIGN_DIRECT_ONLY &&
      ticket.TransportPolicy != TransportPolicy::DIRECT_ONLY) {
    return refuse("SOVEREIGN_DIRECT_ONLY accepts only Direct tickets");
  }
  if (!fallbackBindingValid(ticket)) {
    return refuse(ticket.TransportPolicy == TransportPolicy::DIRECT_ONLY
                      ? "Direct ticket cannot contain fallback binding"
                      : "TURN fallback binding is invalid");
  }
  if (!withinSizeLimits(ticket)) return refuse("ticket field exceeds its size limit");
  if (!expiryValid(ticket, now())) return refuse("ticket expiry is invalid");
  if (base::Error e = checkSignalingURL(ticket, config)) return e;
  if (base::Error e = checkICEServers(ticket, config)) return e;
  // The ticket must also convert into a peer connection configuration. That step's own error is
  // returned unchanged rather than as a refusal, and the configuration itself is discarded.
  auto rtc = rtcConfiguration(ticket);
  if (!rtc.ok()) return rtc.error();
  return {};
}

bool validConnectToken(std::string_view token) {
  int segments = 1;
  size_t segmentLength = 0;
  for (char c : token) {
    if (c == '.') {
      if (segmentLength == 0) return false;
      ++segments;
      segmentLength = 0;
      continue;
    }
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
    ++segmentLength;
  }
  // Requires exactly three non-empty segments of letters, digits, '-' and '_': "a.b.c" passes,
  // "a..c" fails at the second dot, "a.b." fails on its empty last segment, and "" fails as one
  // empty segment.
  return segments == 3 && segmentLength > 0;
}

// The session ends at the earliest of SessionExpiresAt and any credential expiry that is set; a
// 4-hour session with a credential expiring in 1 hour ends after 1 hour.
Time sessionExpiresAt(const SessionTicket& ticket) {
  Time end = ticket.SessionExpiresAt;
  for (const ICEServer& server : ticket.ICEServers) {
    if (!isZero(server.ExpiresAt) && server.ExpiresAt < end) end = server.ExpiresAt;
  }
  return end;
}

std::string_view lastPathElement(std::string_view path) {
  // Trailing slashes are stripped first: "/a/b/" gives "b", "abc" gives itself, "///" gives "/"
  // and "" gives ".".
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace p2pcore

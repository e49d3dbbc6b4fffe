/*
 * Applies the ticket policy: validateTicket runs a fixed sequence of checks and returns the first
 * failure as SDK_INVALID_SESSION with a fixed cause. Field helpers cover request binding, fallback
 * binding, sizes and expiry, while checkSignalingUrl and checkIceServers test endpoints against
 * the host rules and Config's allowlists, and rtcConfiguration repeats the ICE configuration
 * checks last. The remaining functions give the connect token's shape, the effective session end
 * and a path's last element.
 */
#include "p2pcore/policy/ticket_validation.h"

#include <chrono>

#include "base/url.h"
#include "p2pcore/errors.h"
#include "p2pcore/policy/hosts.h"
#include "p2pcore/policy/ice_config.h"

namespace p2pcore {
namespace {

constexpr std::string_view kSignalingPathPrefix = "/v1/operator/p2p/";
// A connect expiry may lie at most 35 seconds ahead of validation time, and a session expiry at
// most four hours ahead.
constexpr auto kMaxConnectWindow = std::chrono::seconds(35);
constexpr auto kMaxSessionLife = std::chrono::hours(4);

base::Error refuse(std::string cause) {
  return makeError(kSdkInvalidSession, std::move(cause));
}

bool isPolicy(const TransportPolicy& p) {
  return p == TransportPolicy::kDirectOnly || p == TransportPolicy::kTurnOnly;
}

bool bindingMatches(const SessionRequest& r, const SessionTicket& t) {
  // Identity, policy and fallback fields must equal the request's, and session, stream and token
  // must be non-empty.
  return t.deviceId == r.deviceId && t.applicationId == r.applicationId && !t.sessionId.empty() &&
         !t.streamId.empty() && !t.connectToken.empty() && t.transportPolicy == r.transportPolicy &&
         t.fallbackFromSessionId == r.fallbackFromSessionId && t.fallbackReason == r.fallbackReason;
}

bool fallbackBindingValid(const SessionTicket& t) {
  if (t.transportPolicy == TransportPolicy::kDirectOnly) {
    return t.fallbackFromSessionId.empty() && t.fallbackReason.empty();
  }
  // Reached only for TURN-only, because validateTicket has already required the request's policy
  // to be Direct or TURN-only and the ticket's policy to equal it.
  return !t.fallbackFromSessionId.empty() && t.fallbackFromSessionId.size() <= 128 &&
         t.fallbackFromSessionId != t.sessionId &&
         (t.fallbackReason == FallbackReason::kDirectTimeout ||
          t.fallbackReason == FallbackReason::kIceFailed);
}

bool withinSizeLimits(const SessionTicket& t) {
  return t.deviceId.size() <= 256 && t.applicationId.size() <= 128 && t.sessionId.size() <= 128 &&
         t.streamId.size() <= 128 && t.connectToken.size() <= 8192 && t.signalingUrl.size() <= 2048;
}

bool expiryValid(const SessionTicket& t, Time now) {
  // Example: with now at T, the connect expiry must fall in (T, T+35s], and the session expiry
  // must come after it and no later than T+4h.
  return t.connectExpiresAt > now && t.sessionExpiresAt > now &&
         t.sessionExpiresAt > t.connectExpiresAt && t.connectExpiresAt <= now + kMaxConnectWindow &&
         t.sessionExpiresAt <= now + kMaxSessionLife;
}

base::Error checkSignalingUrl(const SessionTicket& t, const Config& config) {
  auto parsed = base::url::parse(t.signalingUrl);
  // A URL with userinfo, a query, a fragment or no host is refused outright.
  if (!parsed.ok() || parsed->host.empty() || parsed->hasUserinfo || !parsed->rawQuery.empty() ||
      !parsed->fragment.empty()) {
    return refuse("signaling URL is invalid");
  }
  const base::url::Url& u = *parsed;
  if (u.scheme != "wss") return refuse("signaling URL must use wss");
  if (!u.port.empty() && u.port != "443") {
    return refuse("signaling URL must use the default TLS port");
  }
  // The private check runs before the allowlist, so a private host is refused even when listed.
  if (privateEndpoint(u.host)) return refuse("signaling endpoint is not public");
  if (!trustedHost(u.host, config.trustedGatewayHosts)) {
    return refuse("signaling host is not trusted");
  }
  if (!validConnectToken(t.connectToken)) return refuse("connect token format is invalid");
  // The raw last element must equal the stream ID before the exact path is compared; stream "abc"
  // needs "/v1/operator/p2p/abc", and "/v1/operator/p2p/abc/" passes this check but fails the next
  // one.
  if (lastPathElement(u.path) != t.streamId) {
    return refuse("signaling URL is not bound to stream ID");
  }
  if (u.path != std::string(kSignalingPathPrefix) + base::url::escapePathSegment(t.streamId)) {
    return refuse("signaling path is invalid");
  }
  return {};
}

base::Error checkIceServers(const SessionTicket& t, const Config& config) {
  if (t.iceServers.size() > 8) return refuse("too many ICE servers");
  const bool direct = t.transportPolicy == TransportPolicy::kDirectOnly;
  const bool turnOnly = t.transportPolicy == TransportPolicy::kTurnOnly;
  for (const IceServer& server : t.iceServers) {
    if (server.urls.size() > 16) return refuse("too many ICE server URLs");
    bool anyTurn = false;
    for (const std::string& url : server.urls) {
      auto host = iceEndpointHost(url);
      if (!host.ok()) return refuse("ICE endpoint is invalid");
      // Here the allowlist comes before the private rule, so a host that is both unlisted and
      // private is reported as untrusted.
      if (!trustedHost(*host, config.trustedIceHosts)) {
        return refuse("ICE endpoint host is not trusted: " + *host);
      }
      if (privateEndpoint(*host)) return refuse("private ICE endpoint is not allowed: " + *host);
      bool turn = isTurnUrl(url);
      anyTurn = anyTurn || turn;
      if (turn && direct) return refuse("Direct ticket must not contain TURN");
      if (!turn && turnOnly) return refuse("TURN ticket must contain only TURN URLs");
    }
    // A zero expiresAt means unset; a set expiry is allowed only on a server with a TURN URL, and
    // only when it is later than the connect expiry.
    if (!isZero(server.expiresAt) && (!anyTurn || server.expiresAt <= t.connectExpiresAt)) {
      return refuse("TURN credential expiry is invalid");
    }
    if (direct && (!server.username.empty() || !server.credential.empty())) {
      return refuse("Direct ticket must not contain ICE credentials");
    }
    if (turnOnly && (server.username.empty() || server.credential.empty())) {
      return refuse("TURN credentials are required");
    }
  }
  // Zero servers, or a server with no URLs, pass here; rtcConfiguration refuses them later in
  // validateTicket.
  return {};
}

}  // namespace

base::Error validateTicket(const SessionRequest& request, const SessionTicket& ticket,
                           const Config& config, const WallClock& now) {
  if (!isPolicy(request.transportPolicy)) return refuse("transport policy is required");
  if (!request.clientPlatform.valid() || !ticket.clientPlatform.valid() ||
      request.clientPlatform != ticket.clientPlatform) {
    return refuse("client platform is unsupported or mismatched");
  }
  if (!bindingMatches(request, ticket)) return refuse("ticket binding is incomplete or mismatched");
  if (ticket.relayOnly) return refuse("legacy relay-only tickets are not accepted");
  // When both fields are empty, this rule is skipped; if either is set, both must match the
  // ticket's policy and the protocol version.
  if (!ticket.dataPathPolicy.empty() || !ticket.protocolVersion.empty()) {
    if (ticket.dataPathPolicy != ticket.transportPolicy ||
        ticket.protocolVersion != kTicketProtocolVersion) {
      return refuse("connectivity ticket policy binding is invalid");
    }
  }
  if (config.profile == ConnectionProfile::kSovereignDirectOnly &&
      ticket.transportPolicy != TransportPolicy::kDirectOnly) {
    return refuse("SOVEREIGN_DIRECT_ONLY accepts only Direct tickets");
  }
  if (!fallbackBindingValid(ticket)) {
    return refuse(ticket.transportPolicy == TransportPolicy::kDirectOnly
                      ? "Direct ticket cannot contain fallback binding"
                      : "TURN fallback binding is invalid");
  }
  if (!withinSizeLimits(ticket)) return refuse("ticket field exceeds its size limit");
  if (!expiryValid(ticket, now())) return refuse("ticket expiry is invalid");
  if (base::Error e = checkSignalingUrl(ticket, config)) return e;
  if (base::Error e = checkIceServers(ticket, config)) return e;
  // Only the checks inside rtcConfiguration matter here; the built configuration is discarded.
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
  // Examples: "a.b.c" passes, while "a..b.c", ".a.b", "a.b.c." and an empty token fail on an empty
  // segment or a count other than three.
  return segments == 3 && segmentLength > 0;
}

Time sessionExpiresAt(const SessionTicket& ticket) {
  Time end = ticket.sessionExpiresAt;
  for (const IceServer& server : ticket.iceServers) {
    // Example: a session ending 4 h from now and a server expiring in 1 h give 1 h from now; unset
    // server expiries are skipped.
    if (!isZero(server.expiresAt) && server.expiresAt < end) end = server.expiresAt;
  }
  return end;
}

std::string_view lastPathElement(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

}  // namespace p2pcore

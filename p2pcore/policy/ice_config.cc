/*
 * Turns a ticket's ICE servers and transport policy into the WebRTC configuration, refusing the
 * ticket with SDK_INVALID_SESSION at the first rule it breaks. Servers are checked and copied in
 * order before the policy is mapped, so a ticket with both a bad server and a bad policy reports
 * the server.
 */
#include "p2pcore/policy/ice_config.h"

#include "p2pcore/errors.h"

namespace p2pcore {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

base::Error invalid(std::string cause) {
  return makeError(kSdkInvalidSession, std::move(cause));
}

}  // namespace

bool isTurnUrl(std::string_view url) {
  return startsWith(url, "turn:") || startsWith(url, "turns:");
}

base::Result<RtcConfiguration> rtcConfiguration(const SessionTicket& ticket) {
  if (ticket.iceServers.empty()) return invalid("ICE servers are required");
  RtcConfiguration config;
  for (const IceServer& server : ticket.iceServers) {
    if (server.urls.empty()) return invalid("ICE server URLs are required");
    bool turn = false;
    for (const std::string& url : server.urls) {
      // Scheme checks are case-sensitive, so "STUN:host" is refused.
      if (!startsWith(url, "stun:") && !isTurnUrl(url)) {
        return invalid("ICE server URL scheme is invalid");
      }
      turn = turn || isTurnUrl(url);
    }
    // Credentials are required once any URL of the server is TURN; a STUN-only server may have
    // none.
    if (turn && (server.username.empty() || server.credential.empty())) {
      return invalid("TURN credentials are required");
    }
    config.iceServers.push_back(RtcIceServer{server.urls, server.username, server.credential,
                                             IceCredentialType::kPassword});
  }
  if (ticket.transportPolicy == TransportPolicy::kTurnOnly) {
    config.iceTransportPolicy = IceTransportPolicy::kRelay;
  } else if (ticket.transportPolicy == TransportPolicy::kDirectOnly) {
    // Direct maps to kAll; only TURN-only restricts ICE to relays.
    config.iceTransportPolicy = IceTransportPolicy::kAll;
  } else {
    return invalid("transport policy is invalid");
  }
  return config;
}

}  // namespace p2pcore

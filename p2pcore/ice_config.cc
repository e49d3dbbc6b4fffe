/*
 * Checks a ticket's ICE servers and transport policy and turns them into an RTCConfiguration.
 * Servers are checked in order, and the first failure returns SDK_INVALID_SESSION with the cause
 * text.
 */
#include "p2pcore/ice_config.h"

#include "p2pcore/errors.h"

namespace p2pcore {
namespace {

bool startsWith(std::string_view s, std::string_view prefix) {
  // substr clamps to the string's length, so a string shorter than the prefix just fails to match.
  return s.substr(0, prefix.size()) == prefix;
}

base::Error invalid(std::string cause) {
  return makeError(SDK_INVALID_SESSION, std::move(cause));
}

}  // namespace

bool isTurnURL(std::string_view url) {
  return startsWith(url, "turn:") || startsWith(url, "turns:");
}

base::Result<RTCConfiguration> rtcConfiguration(const SessionTicket& ticket) {
  // An empty server list is rejected before any server is looked at.
  if (ticket.ICEServers.empty()) return invalid("ICE servers are required");
  RTCConfiguration config;
  for (const ICEServer& server : ticket.ICEServers) {
    if (server.URLs.empty()) return invalid("ICE server URLs are required");
    bool turn = false;
    for (const std::string& url : server.URLs) {
      if (!startsWith(url, "stun:") && !isTurnURL(url)) {
        return invalid("ICE server URL scheme is invalid");
      }
      // A server counts as TURN if any of its URLs is turn: or turns:. A server with only stun:
      // URLs may have an empty username and credential.
      turn = turn || isTurnURL(url);
    }
    if (turn && (server.Username.empty() || server.Credential.empty())) {
      return invalid("TURN credentials are required");
    }
    config.iceServers.push_back(
        RTCIceServer{server.URLs, server.Username, server.Credential, ICECredentialType::Password});
  }
  // TURN_ONLY maps to Relay and DIRECT_ONLY to All. Any other policy value rejects the ticket.
  if (ticket.TransportPolicy == TransportPolicy::TURN_ONLY) {
    config.iceTransportPolicy = ICETransportPolicy::Relay;
  } else if (ticket.TransportPolicy == TransportPolicy::DIRECT_ONLY) {
    config.iceTransportPolicy = ICETransportPolicy::All;
  } else {
    return invalid("transport policy is invalid");
  }
  return config;
}

}  // namespace p2pcore

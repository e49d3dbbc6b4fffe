// The WebRTC configuration a ticket's ICE servers and transport policy translate into. The
// peer connection is built from it; ticket validation runs the same checks.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "p2pcore/types.h"

namespace p2pcore {

enum class ICECredentialType { Password };

struct RTCIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // secret; never logged or shown
  ICECredentialType credentialType = ICECredentialType::Password;
};

enum class ICETransportPolicy { All, Relay };

struct RTCConfiguration {
  std::vector<RTCIceServer> iceServers;  // in the ticket's order
  ICETransportPolicy iceTransportPolicy = ICETransportPolicy::All;
};

// The configuration for a ticket, or an `Error` SDK_INVALID_SESSION: "ICE servers are
// required", "ICE server URLs are required", "ICE server URL scheme is invalid", "TURN
// credentials are required", "transport policy is invalid".
base::Result<RTCConfiguration> rtcConfiguration(const SessionTicket& ticket);

// A URL that begins with "turn:" or "turns:" (case-sensitive).
bool isTurnURL(std::string_view url);

}  // namespace p2pcore

// The WebRTC configuration a ticket's ICE servers and transport policy translate into. The
// peer connection is built from it; ticket validation runs the same checks.
#pragma once

#include <string>
#include <vector>

#include "base/result.h"
#include "p2pcore/types.h"

namespace p2pcore {

enum class IceCredentialType { kPassword };

struct RtcIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // secret; never logged or shown
  IceCredentialType credentialType = IceCredentialType::kPassword;
};

enum class IceTransportPolicy { kAll, kRelay };

struct RtcConfiguration {
  std::vector<RtcIceServer> iceServers;  // in the ticket's order
  IceTransportPolicy iceTransportPolicy = IceTransportPolicy::kAll;
};

// The configuration for a ticket, or an `Error` SDK_INVALID_SESSION: "ICE servers are
// required", "ICE server URLs are required", "ICE server URL scheme is invalid", "TURN
// credentials are required", "transport policy is invalid".
base::Result<RtcConfiguration> rtcConfiguration(const SessionTicket& ticket);

// A URL that begins with "turn:" or "turns:" (case-sensitive).
bool isTurnUrl(std::string_view url);

}  // namespace p2pcore

// ICE server configuration and the STUN/TURN URLs it names (RFC 7064, RFC 7065):
//   stun:host[:port]   turn:host[:port][?transport=udp|tcp]   turns:host[:port][?transport=tcp]
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rtc::ice {

struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // the password of TURN's long-term credentials
};

enum class ServerKind { kStun, kTurnUdp, kTurnTcp, kTurnTls };

struct ServerUrl {
  ServerKind kind = ServerKind::kStun;
  std::string host;  // a name or an IP address, without brackets
  uint16_t port = 0;

  bool isTurn() const { return kind != ServerKind::kStun; }
};

// Parses one URL. Error texts name the problem, never the URL's credentials (it has none).
base::Result<ServerUrl> parseServerUrl(std::string_view url);

}  // namespace rtc::ice

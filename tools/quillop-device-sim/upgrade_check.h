// The gateway's checks of a WebSocket upgrade request: the path names a minted stream, the
// handshake carries only the WebSocket headers, the subprotocols are "quillop.p2p.v1" then
// "quillop.jwt.<connect token>", and the token is the stream's, unused and unexpired.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json_value.h"
#include "tools/quillop-device-sim/streams.h"

namespace devsim {

inline constexpr const char* kSignalingSubprotocol = "quillop.p2p.v1";
inline constexpr const char* kTokenSubprotocolPrefix = "quillop.jwt.";
inline constexpr const char* kSignalingPathPrefix = "/v1/operator/p2p/";

struct UpgradeRequest {
  std::string method;
  std::string target;
  bool websocketUpgrade = false;  // Connection: upgrade and Upgrade: websocket
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
};

struct UpgradeVerdict {
  bool accepted = false;
  int status = 400;    // 101 when accepted
  std::string reason;  // why it was refused; holds no secret
  std::string streamId;
  std::optional<StreamGrant> grant;  // set once the path named a minted stream
  // "absent", "matched", "mismatched", "reused" or "expired"; "" before the token was looked at.
  std::string token;

  // For the event log: the verdict, the header names, the Host value and the offered
  // subprotocols with every token replaced by "[redacted]".
  base::json::Value describe(const UpgradeRequest& request) const;
};

// Checks in order: upgrade, path, headers, subprotocols, token. A token that matches is used
// up even when the upgrade is refused later on, as a gateway that has seen it must assume.
UpgradeVerdict checkUpgrade(const UpgradeRequest& request, StreamTable& streams,
                            WallClock::time_point now);

// The Sec-WebSocket-Protocol list as offered: entries split at commas, blanks trimmed.
std::vector<std::string> offeredSubprotocols(const UpgradeRequest& request);

}  // namespace devsim

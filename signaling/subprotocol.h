// Sec-WebSocket-Protocol on both sides of the upgrade. The offered list carries a bearer token,
// so nothing here ever puts a subprotocol into an error text.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace signaling {

// The request header value: the subprotocols in order, joined by "," with no space.
std::string joinSubprotocols(const std::vector<std::string>& offered);

// Accepts the server's choice: none (empty), or one of the offered, compared without
// regard to case. Returns the choice as the server wrote it.
base::Result<std::string> acceptSelectedSubprotocol(const std::vector<std::string>& offered,
                                                    std::string_view selected);

}  // namespace signaling

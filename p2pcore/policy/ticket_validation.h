// The ticket policy: binding to the request, sizes, freshness, the signaling endpoint, the
// connect token's shape and the ICE servers, checked in a fixed order.
#pragma once

#include <string_view>

#include "base/result.h"
#include "p2pcore/config.h"
#include "p2pcore/time.h"
#include "p2pcore/types.h"

namespace p2pcore {

// None when every rule holds; else an `Error` SDK_INVALID_SESSION whose cause is the text of
// the first rule that failed. `now` is read once, for the expiry rule.
base::Error validateTicket(const SessionRequest& request, const SessionTicket& ticket,
                           const Config& config, const WallClock& now);

// Three non-empty segments of A-Z a-z 0-9 - _ separated by single dots.
bool validConnectToken(std::string_view token);

// The earlier of the ticket's SessionExpiresAt and every set ExpiresAt of its ICE servers.
Time sessionExpiresAt(const SessionTicket& ticket);

// The last element of a slash-separated path: "." for an empty path, "/" for slashes only.
std::string_view lastPathElement(std::string_view path);

}  // namespace p2pcore

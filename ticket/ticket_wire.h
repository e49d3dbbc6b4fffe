// The ticket document inside a connect message. Gateways name its keys in several styles,
// so each field accepts a fixed list of keys, highest precedence first.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2pcore/time.h"
#include "p2pcore/types.h"

namespace ticket {

struct Binding;

struct TicketWire {
  std::string deviceId;
  std::string applicationId;
  std::string clientPlatform;
  std::string sessionId;
  std::string streamId;
  std::string signalingUrl;
  std::string connectToken;
  p2pcore::Time connectExpiresAt = p2pcore::kZeroTime;
  p2pcore::Time sessionExpiresAt = p2pcore::kZeroTime;
  std::vector<p2pcore::IceServer> iceServers;
  std::string transportPolicy;
  std::string dataPathPolicy;
  std::string protocolVersion;
  std::string fallbackFromSessionId;
  std::string fallbackReason;

  // The core's ticket: identity fields fall back to the binding's where the ticket leaves
  // them empty; everything else is copied unchanged.
  p2pcore::SessionTicket core(const Binding& b) const;
};

// Reads the ticket text: one JSON object (or null). Only the JSON kinds are checked; the
// error text never quotes the ticket.
base::Result<TicketWire> readTicket(std::string_view text);

// An RFC 3339 date and time with optional fractional seconds (kept to the nanosecond) and
// "Z" or a numeric offset, e.g. 2025-01-01T20:00:00.250+08:00. Instants beyond the clock's
// range are clamped to its ends; none reads as the zero time.
base::Result<p2pcore::Time> parseRfc3339(std::string_view text);

}  // namespace ticket

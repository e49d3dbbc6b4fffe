/*
 * Validates a host's connect message before the core is involved. prepareConnect reads the JSON
 * into a connectMessage and refuses a bad shape with IPC_INVALID_MESSAGE. It then checks the
 * binding, the ticket text's length, readTicket's parse, and the parsed ticket's policies and
 * protocol version, refusing each failure with SDK_INVALID_SESSION. On success it returns the
 * ticket's core form, a SessionRequest built from the binding, and the binding's profile.
 */
#include "cmd/quillop-connectivity-sidecar/binding.h"

#include <set>

#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"
#include "cmd/quillop-connectivity-sidecar/ticket_wire.h"
#include "p2pcore/errors.h"

namespace sidecar {
namespace {

using p2pcore::ConnectionProfile;
using p2pcore::FallbackReason;
using p2pcore::TransportPolicy;

bool lowerStart(char c) {
  return c >= 'a' && c <= 'z';
}
bool lowerOrDigit(char c) {
  return lowerStart(c) || (c >= '0' && c <= '9');
}

// ^[a-z][a-z0-9._:-]{0,127}$
bool validScope(std::string_view s) {
  // The 128-byte cap is the pattern's first letter plus up to 127 more; for example "a1:b" passes
  // and "1a" fails on its first byte.
  if (s.empty() || s.size() > 128 || !lowerStart(s[0])) return false;
  for (char c : s) {
    if (!lowerOrDigit(c) && c != '.' && c != '_' && c != ':' && c != '-') return false;
  }
  return true;
}

// ^[a-z][a-z0-9.-]{0,127}$
bool validPurpose(std::string_view s) {
  if (s.empty() || s.size() > 128 || !lowerStart(s[0])) return false;
  for (char c : s) {
    if (!lowerOrDigit(c) && c != '.' && c != '-') return false;
  }
  return true;
}

bool validScopes(const std::vector<std::string>& scopes) {
  // Allows between one and 32 scopes; the set holds views into `scopes`, and a failed insert means
  // a duplicate, so ["a","a"] is refused.
  if (scopes.empty() || scopes.size() > 32) return false;
  std::set<std::string_view> seen;
  for (const std::string& s : scopes) {
    if (!validScope(s) || !seen.insert(s).second) return false;
  }
  return true;
}

bool policyTied(const binding& b) {
  // Each policy fixes its profile: direct-only carries no fallback fields, while TURN-only must
  // name the failed session and one of two fallback reasons; any other policy is refused.
  if (b.transport_policy == TransportPolicy::DIRECT_ONLY) {
    return b.profile == ConnectionProfile::SOVEREIGN_DIRECT_ONLY &&
           b.fallback_from_session_id.empty() && b.fallback_reason.empty();
  }
  if (b.transport_policy == TransportPolicy::TURN_ONLY) {
    return b.profile == ConnectionProfile::REMOTEOPS_COMPATIBILITY &&
           validIdentifier(b.fallback_from_session_id) &&
           (b.fallback_reason == FallbackReason::DIRECT_TIMEOUT ||
            b.fallback_reason == FallbackReason::ICE_FAILED);
  }
  return false;
}

base::Error refuse(std::string_view code) {
  return base::Error::make(std::string(code));
}

}  // namespace

bool validBinding(const binding& b) {
  return !b.device_id.empty() && b.device_id.size() <= 256 && !b.application_id.empty() &&
         b.application_id.size() <= 128 && b.client_platform == p2pcore::ClientPlatform::ELECTRON &&
         validScopes(b.requested_scopes) && validPurpose(b.purpose) && policyTied(b);
}

p2pcore::SessionRequest sessionRequest(const binding& b) {
  p2pcore::SessionRequest r;
  r.DeviceID = b.device_id;
  r.ApplicationID = b.application_id;
  r.ClientPlatform = p2pcore::ClientPlatform::ELECTRON;
  r.TransportPolicy = b.transport_policy;
  r.FallbackFromSessionID = b.fallback_from_session_id;
  r.FallbackReason = b.fallback_reason;
  return r;
}

base::Result<connectInput> prepareConnect(const base::json::Value& doc) {
  connectMessage msg;
  if (base::json::readValue(doc, msg) || msg.type != "request" || msg.ticket.empty()) {
    return refuse("IPC_INVALID_MESSAGE");
  }
  // The length check runs before readTicket, so ticket text over kMaxTicketBytes is never parsed.
  if (!validBinding(msg.binding) || msg.ticket.size() > kMaxTicketBytes) {
    return refuse(p2pcore::SDK_INVALID_SESSION);
  }
  auto wire = readTicket(msg.ticket);
  if (!wire.ok()) return refuse(p2pcore::SDK_INVALID_SESSION);
  connectInput in;
  in.ticket = wire->core(msg.binding);
  // The ticket must carry the binding's policy as both its transport and data-path policy, and the
  // protocol version this sidecar speaks.
  const std::string& policy = msg.binding.transport_policy;
  if (in.ticket.TransportPolicy != policy || in.ticket.DataPathPolicy != policy ||
      in.ticket.ProtocolVersion != p2pcore::kTicketProtocolVersion) {
    return refuse(p2pcore::SDK_INVALID_SESSION);
  }
  in.request = sessionRequest(msg.binding);
  in.profile = msg.binding.profile;
  return in;
}

}  // namespace sidecar

/*
 * Checks a connect request and turns it into what the core is given. prepareConnect reads the
 * message, checks the binding with the validators here, reads the ticket text, and merges the
 * ticket with the binding through TicketWire::core. It then requires that the merged ticket's
 * transport and data-path policies both equal the binding's policy, and that its protocol version
 * matches the core's. Refusals carry only an IPC code.
 */
#include "ticket/binding.h"

#include <set>

#include "p2pcore/errors.h"
#include "ticket/envelope.h"
#include "ticket/ticket_wire.h"

namespace ticket {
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
  // A length of at most 128 is the leading letter plus the pattern's 127 further characters.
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
  // Between 1 and 32 scopes. The set holds views into `scopes` and is used only in this call, so
  // those views stay valid; a repeated scope fails at its second copy.
  if (scopes.empty() || scopes.size() > 32) return false;
  std::set<std::string_view> seen;
  for (const std::string& s : scopes) {
    if (!validScope(s) || !seen.insert(s).second) return false;
  }
  return true;
}

// Each policy has exactly one allowed profile. Direct-only forbids both fallback fields. TURN-only
// requires a valid fallback session ID and one of two fallback reasons. Any other policy is
// refused.
bool policyTied(const Binding& b) {
  if (b.transportPolicy == TransportPolicy::kDirectOnly) {
    return b.profile == ConnectionProfile::kSovereignDirectOnly &&
           b.fallbackFromSessionId.empty() && b.fallbackReason.empty();
  }
  if (b.transportPolicy == TransportPolicy::kTurnOnly) {
    return b.profile == ConnectionProfile::kRemoteopsCompatibility &&
           validIdentifier(b.fallbackFromSessionId) &&
           (b.fallbackReason == FallbackReason::kDirectTimeout ||
            b.fallbackReason == FallbackReason::kIceFailed);
  }
  return false;
}

base::Error refuse(std::string_view code) {
  return base::Error::make(std::string(code));
}

}  // namespace

bool validBinding(const Binding& b) {
  return !b.deviceId.empty() && b.deviceId.size() <= 256 && !b.applicationId.empty() &&
         b.applicationId.size() <= 128 && b.clientPlatform == p2pcore::ClientPlatform::kElectron &&
         validScopes(b.requestedScopes) && validPurpose(b.purpose) && policyTied(b);
}

p2pcore::SessionRequest sessionRequest(const Binding& b) {
  p2pcore::SessionRequest r;
  r.deviceId = b.deviceId;
  r.applicationId = b.applicationId;
  // Set from the constant, not copied; validBinding has already required that the binding's
  // platform equals it. Scopes, purpose and profile are not carried in the request.
  r.clientPlatform = p2pcore::ClientPlatform::kElectron;
  r.transportPolicy = b.transportPolicy;
  r.fallbackFromSessionId = b.fallbackFromSessionId;
  r.fallbackReason = b.fallbackReason;
  return r;
}

base::Result<ConnectInput> prepareConnect(const base::json::Value& doc) {
  ConnectMessage msg;
  // A shape failure is the only case answered with IPC_INVALID_MESSAGE; every later failure
  // answers with the session code.
  if (base::json::readValue(doc, msg) || msg.type != "request" || msg.ticket.empty()) {
    return refuse("IPC_INVALID_MESSAGE");
  }
  // The length is checked before readTicket, so an oversized ticket is never parsed.
  if (!validBinding(msg.binding) || msg.ticket.size() > kMaxTicketBytes) {
    return refuse(p2pcore::kSdkInvalidSession);
  }
  auto wire = readTicket(msg.ticket);
  if (!wire.ok()) return refuse(p2pcore::kSdkInvalidSession);
  ConnectInput in;
  in.ticket = wire->core(msg.binding);
  const std::string& policy = msg.binding.transportPolicy;
  // core() does not fill the policy fields from the binding, so a ticket that omits
  // transport_policy or data_path_policy has an empty policy here and is refused.
  if (in.ticket.transportPolicy != policy || in.ticket.dataPathPolicy != policy ||
      in.ticket.protocolVersion != p2pcore::kTicketProtocolVersion) {
    return refuse(p2pcore::kSdkInvalidSession);
  }
  in.request = sessionRequest(msg.binding);
  in.profile = msg.binding.profile;
  return in;
}

}  // namespace ticket

// The connect message, the binding it carries, and the checks a connect makes before the
// core is called: the message, the binding, the ticket's length and reading, and the tie of
// the ticket's policy and protocol version to the binding.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "p2pcore/types.h"

namespace ticket {

// What the host expects the ticket to be bound to.
struct Binding {
  std::string deviceId;
  std::string applicationId;
  std::string clientPlatform;
  std::vector<std::string> requestedScopes;
  std::string purpose;
  std::string profile;
  std::string transportPolicy;
  std::string fallbackFromSessionId;
  std::string fallbackReason;

  void fields(base::json::Fields& f) {
    f("device_id", deviceId);
    f("application_id", applicationId);
    f("client_platform", clientPlatform);
    f("requested_scopes", requestedScopes);
    f("purpose", purpose);
    f("profile", profile);
    f("transport_policy", transportPolicy);
    f("fallback_from_session_id", fallbackFromSessionId);
    f("fallback_reason", fallbackReason);
  }
};

struct ConnectMessage {
  int64_t protocolVersion = 0;
  std::string type;
  std::string operation;
  std::string requestId;
  ticket::Binding binding;
  std::string ticket;  // the ticket document, as text

  void fields(base::json::Fields& f) {
    f("protocol_version", protocolVersion);
    f("type", type);
    f("operation", operation);
    f("request_id", requestId);
    f("binding", binding);
    f("ticket", ticket);
  }
};

// The longest ticket text a connect accepts, in bytes after JSON unescaping.
inline constexpr size_t kMaxTicketBytes = 32'768;

// Sizes, platform, scopes, purpose, and the profile and fallback fields tied to the policy.
bool validBinding(const Binding& b);

// What a connect hands to the core once the sidecar's own checks have passed.
struct ConnectInput {
  std::string profile;
  p2pcore::SessionRequest request;
  p2pcore::SessionTicket ticket;
};

// Reads `doc` as a connect message and runs the sidecar's checks in order. A refusal is an
// error whose text is the IPC code to answer ("IPC_INVALID_MESSAGE" or
// "SDK_INVALID_SESSION"); nothing else of the refusal reaches the host.
base::Result<ConnectInput> prepareConnect(const base::json::Value& doc);

// The core's request for a checked binding.
p2pcore::SessionRequest sessionRequest(const Binding& b);

}  // namespace ticket

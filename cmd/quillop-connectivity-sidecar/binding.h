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

namespace sidecar {

// What the host expects the ticket to be bound to.
struct binding {
  std::string device_id;
  std::string application_id;
  std::string client_platform;
  std::vector<std::string> requested_scopes;
  std::string purpose;
  std::string profile;
  std::string transport_policy;
  std::string fallback_from_session_id;
  std::string fallback_reason;

  void fields(base::json::Fields& f) {
    f("device_id", device_id);
    f("application_id", application_id);
    f("client_platform", client_platform);
    f("requested_scopes", requested_scopes);
    f("purpose", purpose);
    f("profile", profile);
    f("transport_policy", transport_policy);
    f("fallback_from_session_id", fallback_from_session_id);
    f("fallback_reason", fallback_reason);
  }
};

struct connectMessage {
  int64_t protocol_version = 0;
  std::string type;
  std::string operation;
  std::string request_id;
  sidecar::binding binding;
  std::string ticket;  // the ticket document, as text

  void fields(base::json::Fields& f) {
    f("protocol_version", protocol_version);
    f("type", type);
    f("operation", operation);
    f("request_id", request_id);
    f("binding", binding);
    f("ticket", ticket);
  }
};

// The longest ticket text a connect accepts, in bytes after JSON unescaping.
inline constexpr size_t kMaxTicketBytes = 32'768;

// Sizes, platform, scopes, purpose, and the profile and fallback fields tied to the policy.
bool validBinding(const binding& b);

// What a connect hands to the core once the sidecar's own checks have passed.
struct connectInput {
  std::string profile;
  p2pcore::SessionRequest request;
  p2pcore::SessionTicket ticket;
};

// Reads `doc` as a connect message and runs the sidecar's checks in order. A refusal is an
// error whose text is the IPC code to answer ("IPC_INVALID_MESSAGE" or
// "SDK_INVALID_SESSION"); nothing else of the refusal reaches the host.
base::Result<connectInput> prepareConnect(const base::json::Value& doc);

// The core's request for a checked binding.
p2pcore::SessionRequest sessionRequest(const binding& b);

}  // namespace sidecar

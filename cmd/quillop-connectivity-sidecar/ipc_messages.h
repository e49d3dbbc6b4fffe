// The request records of the IPC and the rules they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "ticket/envelope.h"

namespace sidecar {

using ticket::Envelope;
using ticket::validIdentifier;

struct CloseMessage {
  int64_t protocolVersion = 0;
  std::string type;
  std::string operation;
  std::string requestId;
  std::string sessionId;

  void fields(base::json::Fields& f) {
    f("protocol_version", protocolVersion);
    f("type", type);
    f("operation", operation);
    f("request_id", requestId);
    f("session_id", sessionId);
  }
};

}  // namespace sidecar

// The request records of the IPC and the rules they share.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"

namespace sidecar {

// The first reading of every request line.
struct envelope {
  int64_t protocol_version = 0;
  std::string type;
  std::string operation;
  std::string request_id;

  void fields(base::json::Fields& f) {
    f("protocol_version", protocol_version);
    f("type", type);
    f("operation", operation);
    f("request_id", request_id);
  }
};

struct closeMessage {
  int64_t protocol_version = 0;
  std::string type;
  std::string operation;
  std::string request_id;
  std::string session_id;

  void fields(base::json::Fields& f) {
    f("protocol_version", protocol_version);
    f("type", type);
    f("operation", operation);
    f("request_id", request_id);
    f("session_id", session_id);
  }
};

// 1 to 128 bytes, none of them carriage return, line feed or NUL. Request IDs and session
// IDs that the host refers back to follow this rule.
bool validIdentifier(std::string_view id);

}  // namespace sidecar

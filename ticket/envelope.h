// The first reading of every IPC request line: its envelope, and the checks that come before
// any operation looks at the line.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/json.h"
#include "base/result.h"

namespace ticket {

// The IPC protocol version: requests must carry it, responses always do.
inline constexpr int64_t kIpcProtocolVersion = 1;

inline constexpr std::string_view kCodeInvalidMessage = "IPC_INVALID_MESSAGE";
inline constexpr std::string_view kCodeProtocolMismatch = "IPC_PROTOCOL_MISMATCH";

struct Envelope {
  int64_t protocolVersion = 0;
  std::string type;
  std::string operation;
  std::string requestId;

  void fields(base::json::Fields& f) {
    f("protocol_version", protocolVersion);
    f("type", type);
    f("operation", operation);
    f("request_id", requestId);
  }
};

// 1 to 128 bytes, none of them carriage return, line feed or NUL. Request IDs and session
// IDs that the host refers back to follow this rule.
bool validIdentifier(std::string_view id);

// A request line read as its envelope, and the document it came from.
struct DecodedLine {
  Envelope env;
  base::json::Value doc;
};

// Reads `line` as one JSON object (or null) and its envelope members. Fails when the line
// is not a decodable envelope.
base::Result<DecodedLine> decodeEnvelope(std::string_view line);

// The code the envelope checks answer with (request ID, then protocol version), or empty
// when the envelope passes them. The operation is not examined here.
std::string_view envelopeRefusal(const Envelope& env);

}  // namespace ticket

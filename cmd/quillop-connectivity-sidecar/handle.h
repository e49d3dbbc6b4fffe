// Turns one request line into one response object.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"
#include "cmd/quillop-connectivity-sidecar/server.h"

namespace sidecar {

// A request line read as its envelope, and the document it came from.
struct decodedLine {
  envelope env;
  base::json::Value doc;
};

// Reads `line` as one JSON object (or null) and its envelope members. Fails when the line
// is not a decodable envelope.
base::Result<decodedLine> decodeEnvelope(std::string_view line);

// The code the envelope checks answer with (request ID, then protocol version), or empty
// when the envelope passes them. The operation is not examined here.
std::string_view envelopeRefusal(const envelope& env);

// The response to `line`, or an error when the line is not a decodable envelope (not one
// JSON object or null, or an envelope member of the wrong kind): such a line has no
// request ID to answer, and the caller ends the loop.
base::Result<base::json::Value> handle(server& srv, std::string_view line);

}  // namespace sidecar

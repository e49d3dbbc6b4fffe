// Turns one request line into one response object.
#pragma once

#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"
#include "cmd/quillop-connectivity-sidecar/server.h"

namespace sidecar {

// The response to `line`, or an error when the line is not a decodable envelope (not one
// JSON object or null, or an envelope member of the wrong kind): such a line has no
// request ID to answer, and the caller ends the loop.
base::Result<base::json::Value> handle(Server& srv, std::string_view line);

}  // namespace sidecar

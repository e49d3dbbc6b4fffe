// Turns one request line into one answer.
#pragma once

#include <functional>
#include <string_view>

#include "base/json.h"
#include "base/result.h"
#include "cmd/quillop-connectivity-sidecar/answer.h"
#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"
#include "cmd/quillop-connectivity-sidecar/server.h"

namespace sidecar {

// The answer to `line`, or an error when the line is not a decodable envelope (not one
// JSON object or null, or an envelope member of the wrong kind): such a line has no
// request ID to answer, and the caller ends the loop. `beforeWaiting`, when set, is called
// before an operation that may wait on the network: a caller holding earlier answers back
// writes them then.
base::Result<Answer> handle(Server& srv, std::string_view line,
                            const std::function<void()>& beforeWaiting = {});

}  // namespace sidecar

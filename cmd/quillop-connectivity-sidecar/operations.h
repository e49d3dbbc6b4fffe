// The operations `handle` dispatches to, once the envelope has passed its checks. Each
// reads the line's document again into its own message (by the same rules as reading the
// line itself; strings may be moved out of it) and returns its answer.
#pragma once

#include <functional>

#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/answer.h"
#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"
#include "cmd/quillop-connectivity-sidecar/server.h"

namespace sidecar {

// Closing a session that is registered tears down its transports: `beforeWaiting`, when set,
// is called first.
base::json::Value closeOperation(Server& srv, const Envelope& env, base::json::Value&& doc,
                                 const std::function<void()>& beforeWaiting = {});
base::json::Value connectOperation(Server& srv, const Envelope& env, base::json::Value&& doc);
Answer requestOperation(Server& srv, const Envelope& env, base::json::Value&& doc);

}  // namespace sidecar

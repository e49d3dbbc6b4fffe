// The operations `handle` dispatches to, once the envelope has passed its checks. Each
// reads the line's document again into its own message (by the same rules as reading the
// line itself; strings may be moved out of it) and returns its answer.
#pragma once

#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"
#include "cmd/quillop-connectivity-sidecar/server.h"

namespace sidecar {

base::json::Value closeOperation(Server& srv, const Envelope& env, base::json::Value&& doc);
base::json::Value connectOperation(Server& srv, const Envelope& env, base::json::Value&& doc);
base::json::Value requestOperation(Server& srv, const Envelope& env, base::json::Value&& doc);

}  // namespace sidecar

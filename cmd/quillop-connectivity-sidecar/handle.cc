#include "cmd/quillop-connectivity-sidecar/handle.h"

#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"
#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"
#include "cmd/quillop-connectivity-sidecar/version.h"

namespace sidecar {

base::Result<base::json::Value> handle(server& srv, std::string_view line) {
  // Parsed once; the operation reads its own message from the same document.
  auto doc = base::json::parse(line);
  if (!doc) return base::Error::wrap("undecodable envelope", doc.error());
  envelope env;
  if (base::Error err = base::json::readValue(*doc, env)) {
    return base::Error::wrap("undecodable envelope", err);
  }
  // The checks run in this order; the offending values are echoed as received.
  if (!validIdentifier(env.request_id)) {
    return errorResponse(env.request_id, env.operation, codeInvalidMessage);
  }
  if (env.protocol_version != ipcProtocolVersion) {
    return errorResponse(env.request_id, env.operation, codeProtocolMismatch);
  }
  if (env.operation == "close") return closeOperation(srv, env, std::move(*doc));
  if (env.operation == "connect") return connectOperation(srv, env, std::move(*doc));
  if (env.operation == "request") return requestOperation(srv, env, std::move(*doc));
  return errorResponse(env.request_id, env.operation, codeInvalidMessage);
}

}  // namespace sidecar

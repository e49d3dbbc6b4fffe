#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"

namespace sidecar {

// Sessions cannot be opened yet: the message is read and refused.
base::json::Value connectOperation(server& srv, const envelope& env, base::json::Value&& doc) {
  return errorResponse(env.request_id, "connect", codeInvalidMessage);
}

}  // namespace sidecar

#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"

namespace sidecar {

// Sessions cannot be opened yet: the message is read and refused.
base::json::Value connectOperation(Server& srv, const Envelope& env, base::json::Value&& doc) {
  return errorResponse(env.requestId, "connect", kCodeInvalidMessage);
}

}  // namespace sidecar

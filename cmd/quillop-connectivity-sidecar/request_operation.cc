#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"

namespace sidecar {

// No session can be open yet, so there is nothing to carry the request.
base::json::Value requestOperation(Server& srv, const Envelope& env, base::json::Value&& doc) {
  return errorResponse(env.requestId, "request", kCodeInvalidMessage);
}

}  // namespace sidecar

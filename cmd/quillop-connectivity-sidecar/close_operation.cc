#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"

namespace sidecar {

base::json::Value closeOperation(server& srv, const envelope& env, base::json::Value&& doc) {
  closeMessage msg;
  if (base::json::readValue(std::move(doc), msg) || msg.type != "close") {
    return errorResponse(env.request_id, "close", codeInvalidMessage);
  }
  // An unknown or empty ID gets the same answer: closing is idempotent for the host.
  if (SessionPtr session = srv.removeSession(msg.session_id)) session->Close();
  return successResponse(env.request_id, "close");
}

}  // namespace sidecar

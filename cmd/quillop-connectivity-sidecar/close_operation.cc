#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"

namespace sidecar {

base::json::Value closeOperation(Server& srv, const Envelope& env, base::json::Value&& doc,
                                 const std::function<void()>& beforeWaiting) {
  CloseMessage msg;
  if (base::json::readValue(std::move(doc), msg) || msg.type != "close") {
    return errorResponse(env.requestId, "close", kCodeInvalidMessage);
  }
  // An unknown or empty ID gets the same answer: closing is idempotent for the host.
  if (SessionPtr session = srv.removeSession(msg.sessionId)) {
    if (beforeWaiting) beforeWaiting();
    session->close();
  }
  return successResponse(env.requestId, "close");
}

}  // namespace sidecar

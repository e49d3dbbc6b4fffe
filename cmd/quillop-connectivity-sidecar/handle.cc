/*
 * Decodes one line into an envelope and answers an envelope refusal with its code. It dispatches
 * close, connect and request to their operations; any other operation gets the invalid-message
 * code.
 */
#include "cmd/quillop-connectivity-sidecar/handle.h"

#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"
#include "cmd/quillop-connectivity-sidecar/version.h"

namespace sidecar {

base::Result<Answer> handle(Server& srv, std::string_view line,
                            const std::function<void()>& beforeWaiting) {
  auto decoded = ticket::decodeEnvelope(line);
  if (!decoded) return decoded.error();
  const Envelope& env = decoded->env;
  if (auto code = ticket::envelopeRefusal(env); !code.empty()) {
    return Answer(errorResponse(env.requestId, env.operation, code));
  }
  base::json::Value& doc = decoded->doc;
  // Close is given `beforeWaiting` and calls it only when there is a registered session to tear
  // down.
  if (env.operation == "close") {
    return Answer(closeOperation(srv, env, std::move(doc), beforeWaiting));
  }
  if (env.operation == "connect" || env.operation == "request") {
    if (beforeWaiting) beforeWaiting();
    if (env.operation == "connect") return Answer(connectOperation(srv, env, std::move(doc)));
    // requestOperation already returns an Answer, so its result passes through unwrapped.
    return requestOperation(srv, env, std::move(doc));
  }
  return Answer(errorResponse(env.requestId, env.operation, kCodeInvalidMessage));
}

}  // namespace sidecar

#include "cmd/quillop-connectivity-sidecar/core_session.h"
#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/request_answer.h"
#include "cmd/quillop-connectivity-sidecar/request_message.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"
#include "p2pcore/errors.h"

namespace sidecar {

Answer requestOperation(Server& srv, const Envelope& env, base::json::Value&& doc) {
  // Every check of the request comes before the lookup: a bad request for an unknown session
  // is answered with what is wrong with the request.
  auto in = prepareRequest(std::move(doc));
  if (!in.ok()) return errorResponse(env.requestId, "request", in.error().text());
  auto session = lookupCoreSession(srv, in->sessionId);
  if (!session) return errorResponse(env.requestId, "request", p2pcore::kSdkConnectionClosed);
  // A failed request leaves the session registered: the core decides whether it is usable.
  auto response = session->doRequest(in->request);
  if (!response.ok()) {
    std::string code = p2pcore::errorCode(response.error());
    return errorResponse(env.requestId, "request", code.empty() ? kCodeInvalidMessage : code);
  }
  in->request.reset();
  return requestAnswer(env.requestId, std::move(*response));
}

}  // namespace sidecar

#include "cmd/quillop-connectivity-sidecar/handle.h"

#include "cmd/quillop-connectivity-sidecar/ipc_messages.h"
#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"
#include "cmd/quillop-connectivity-sidecar/version.h"

namespace sidecar {

base::Result<decodedLine> decodeEnvelope(std::string_view line) {
  // Parsed once; the operation reads its own message from the same document.
  auto doc = base::json::parse(line);
  if (!doc) return base::Error::wrap("undecodable envelope", doc.error());
  decodedLine out{envelope{}, std::move(*doc)};
  if (base::Error err = base::json::readValue(out.doc, out.env)) {
    return base::Error::wrap("undecodable envelope", err);
  }
  return out;
}

std::string_view envelopeRefusal(const envelope& env) {
  // The checks run in this order; the caller echoes the offending values as received.
  if (!validIdentifier(env.request_id)) return codeInvalidMessage;
  if (env.protocol_version != ipcProtocolVersion) return codeProtocolMismatch;
  return {};
}

base::Result<base::json::Value> handle(server& srv, std::string_view line) {
  auto decoded = decodeEnvelope(line);
  if (!decoded) return decoded.error();
  const envelope& env = decoded->env;
  if (auto code = envelopeRefusal(env); !code.empty()) {
    return errorResponse(env.request_id, env.operation, code);
  }
  base::json::Value& doc = decoded->doc;
  if (env.operation == "close") return closeOperation(srv, env, std::move(doc));
  if (env.operation == "connect") return connectOperation(srv, env, std::move(doc));
  if (env.operation == "request") return requestOperation(srv, env, std::move(doc));
  return errorResponse(env.request_id, env.operation, codeInvalidMessage);
}

}  // namespace sidecar

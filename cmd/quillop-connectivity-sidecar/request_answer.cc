/*
 * Turns a core HTTP response into the host's answer. An oversize body gives an error answer;
 * otherwise status and joined headers go into the JSON, and the body is handed to the Answer as
 * is.
 */
#include "cmd/quillop-connectivity-sidecar/request_answer.h"

#include <string>

#include "cmd/quillop-connectivity-sidecar/request_message.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"
#include "p2pcore/errors.h"

namespace sidecar {

using base::json::Value;

Answer requestAnswer(std::string_view requestId, p2pcore::HttpResponse&& response) {
  // The request is no longer needed; its body should not outlive the answer.
  response.request.reset();
  // Checked before any header work, so an oversize body costs no JSON building.
  if (response.body.size() > kMaxResponseBodyBytes) {
    return errorResponse(requestId, "request", p2pcore::kSdkResponseTooLarge);
  }
  Value headers = Value::object({});
  for (auto& [name, values] : response.header) {
    std::string joined;
    // Values are joined with ", ": {"a","b"} gives "a, b", and a field with no values gives "".
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) joined += ", ";
      joined += values[i];
    }
    headers.members().push_back({name, Value::string(std::move(joined))});
  }

  Value answer = successResponse(requestId, "request");
  answer.set("headers", std::move(headers));
  answer.set("status", Value::integer(response.statusCode));
  return Answer(std::move(answer), std::move(response.body));
}

}  // namespace sidecar

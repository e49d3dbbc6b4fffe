/*
 * Builds the common JSON skeleton of error and success answers, each stamped with the IPC protocol
 * version; operations add their own members to a success answer.
 */
#include "cmd/quillop-connectivity-sidecar/responses.h"

#include "cmd/quillop-connectivity-sidecar/version.h"

namespace sidecar {

using base::json::Value;

Value errorResponse(std::string_view requestId, std::string_view operation, std::string_view code) {
  // Nothing here checks the strings: an empty requestId or code is written as an empty string.
  return Value::object({{"code", Value::string(std::string(code))},
                        {"operation", Value::string(std::string(operation))},
                        {"protocol_version", Value::integer(kIpcProtocolVersion)},
                        {"request_id", Value::string(std::string(requestId))},
                        {"type", Value::string("error")}});
}

Value successResponse(std::string_view requestId, std::string_view operation) {
  // The same members as an error answer except `code`; callers add the rest with set.
  return Value::object({{"operation", Value::string(std::string(operation))},
                        {"protocol_version", Value::integer(kIpcProtocolVersion)},
                        {"request_id", Value::string(std::string(requestId))},
                        {"type", Value::string("response")}});
}

}  // namespace sidecar

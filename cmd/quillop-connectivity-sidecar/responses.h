// Building response objects. Every response carries `operation`, `protocol_version`,
// `request_id` and `type` ("response" or "error"); keys are sorted when written.
#pragma once

#include <string_view>

#include "base/json.h"

namespace sidecar {

// An error answer with exactly `code`, `operation`, `protocol_version`, `request_id` and
// `type` "error".
base::json::Value errorResponse(std::string_view requestID, std::string_view operation,
                                std::string_view code);

// A success answer with exactly `operation`, `protocol_version`, `request_id` and `type`
// "response"; operations add their own members.
base::json::Value successResponse(std::string_view requestID, std::string_view operation);

inline constexpr std::string_view codeInvalidMessage = "IPC_INVALID_MESSAGE";
inline constexpr std::string_view codeProtocolMismatch = "IPC_PROTOCOL_MISMATCH";

}  // namespace sidecar

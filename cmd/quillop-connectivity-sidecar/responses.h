// Building response objects. Every response carries `operation`, `protocol_version`,
// `request_id` and `type` ("response" or "error"); keys are sorted when written.
#pragma once

#include <string_view>

#include "base/json.h"
#include "ticket/envelope.h"

namespace sidecar {

// An error answer with exactly `code`, `operation`, `protocol_version`, `request_id` and
// `type` "error".
base::json::Value errorResponse(std::string_view requestId, std::string_view operation,
                                std::string_view code);

// A success answer with exactly `operation`, `protocol_version`, `request_id` and `type`
// "response"; operations add their own members.
base::json::Value successResponse(std::string_view requestId, std::string_view operation);

using ticket::kCodeInvalidMessage;
using ticket::kCodeProtocolMismatch;

}  // namespace sidecar

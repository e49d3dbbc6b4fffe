// The answer to a request the core carried: status, each header field's values joined into
// one string, and the body in Base64.
#pragma once

#include <string_view>

#include "base/json.h"
#include "p2pcore/tunnel/request.h"

namespace sidecar {

// The success answer for `response`, or "SDK_RESPONSE_TOO_LARGE" for a body over 16 MiB. The
// body is encoded straight into the answer's string and released as soon as it is encoded, so
// a 16 MiB body costs the encoded text once more while the line is written, not a further copy.
base::json::Value requestAnswer(std::string_view requestId, p2pcore::HttpResponse&& response);

}  // namespace sidecar

// The answer to a request the core carried: status, each header field's values joined into
// one string, and the body, which is written in Base64.
#pragma once

#include <string_view>

#include "cmd/quillop-connectivity-sidecar/answer.h"
#include "p2pcore/tunnel/request.h"

namespace sidecar {

// The success answer for `response`, or "SDK_RESPONSE_TOO_LARGE" for a body over 16 MiB. The
// body moves into the answer as it is; nothing else of the response is kept.
Answer requestAnswer(std::string_view requestId, p2pcore::HttpResponse&& response);

}  // namespace sidecar

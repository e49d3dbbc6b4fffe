// Tunnelled requests passed on to a local plain-HTTP server (the host developer's device
// application), one connection per request.
#pragma once

#include <string>

#include "tools/quillop-device-sim/handlers.h"

namespace devsim {

// `base` is http://HOST:PORT. A server that cannot be reached or answers badly gives 502.
TunnelReply forwardRequest(const std::string& base, const TunnelRequest& request);

}  // namespace devsim

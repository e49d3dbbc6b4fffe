// The HTTP CONNECT exchange that opens a tunnel through a proxy.
#pragma once

#include <string>

#include "base/result.h"
#include "signaling/proxy.h"

namespace signaling {

// The CONNECT request for `authority` ("host:port"), with Basic credentials when the proxy
// has them. The text holds the credentials: it goes to the proxy and nowhere else.
std::string connectRequest(const std::string& authority, const ProxyServer& proxy);

// The proxy's answer to CONNECT: any 2xx opens the tunnel. The error names the status only;
// the reason phrase and body are the proxy's and are not repeated.
base::Error checkConnectStatus(unsigned status);

}  // namespace signaling

// The trusted gateway (signaling) host and ICE host of the command line. Stored once at
// start-up, before any other thread exists, and only read afterwards.
#pragma once

#include <string>

namespace ticket {

void storeTrustedHosts(std::string gatewayHost, std::string iceHost);
const std::string& trustedGatewayHost();
const std::string& trustedIceHost();

}  // namespace ticket

/*
 * Holds the trusted gateway and ICE hosts in two file-local strings, returned by reference.
 */
#include "ticket/trusted_hosts.h"

namespace ticket {

namespace {
std::string gateway;
std::string ice;
}  // namespace

void storeTrustedHosts(std::string gatewayHost, std::string iceHost) {
  gateway = std::move(gatewayHost);
  ice = std::move(iceHost);
}

const std::string& trustedGatewayHost() {
  return gateway;
}
const std::string& trustedIceHost() {
  return ice;
}

}  // namespace ticket

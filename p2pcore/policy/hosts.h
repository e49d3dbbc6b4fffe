// Host judgements shared by ticket validation and the restricted ICE network: allowlist
// matching, non-public addresses and local names, and the host of an ICE server URL.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/ip.h"
#include "base/result.h"

namespace p2pcore {

// Trims white space, strips every '[' and ']' at either end, lower-cases (Unicode) and drops
// one trailing '.'.
std::string normalizeEndpointHost(std::string_view host);

// Whether the normalised host equals some normalised allowlist entry.
bool trustedHost(std::string_view host, const std::vector<std::string>& allowlist);

// Whether the address is non-public: private, loopback, link-local, link-local multicast,
// unspecified, multicast or shared address space. IPv4-mapped IPv6 is judged as IPv4.
bool privateIp(const base::ip::Address& address);

// Whether the host names a non-public address (an IPv6 zone is ignored) or a local name.
bool privateEndpoint(std::string_view host);

// The host of a "stun:", "turn:" or "turns:" URL, without brackets. Errors: "invalid ICE URL",
// "invalid ICE endpoint", "IPv6 ICE endpoint must be bracketed".
base::Result<std::string> iceEndpointHost(std::string_view url);

// Removes leading and trailing Unicode white space.
std::string_view trimSpace(std::string_view text);

// Splits "host:port" or "[host]:port" at the last ':'. Fails when there is no ':', when an
// unbracketed host holds another ':', or when brackets are misplaced.
bool splitHostPort(std::string_view hostport, std::string_view& host, std::string_view& port);

}  // namespace p2pcore

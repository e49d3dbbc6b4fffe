// The peer connection a session uses, built on an ICE agent whose resolver refuses to turn a
// ticket's ICE server name into a non-public address (a name that the gateway does not control
// could otherwise steer TURN/STUN traffic into the local network).
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2pcore/policy/ice_config.h"
#include "p2pcore/types.h"
#include "rtc/ice/interfaces.h"
#include "rtc/ice/resolver.h"
#include "rtc/peer_connection/peer_connection.h"

namespace p2pcore {

// The normalised hosts of the servers' ICE URLs; a URL whose host cannot be read is skipped.
std::set<std::string> restrictedIceHosts(const std::vector<IceServer>& servers);

// Wraps the platform resolver: a resolution of one of `hosts` to any non-public address fails
// with "ICE endpoint resolved to a non-public address"; every other name resolves unchanged.
class RestrictedIceResolver final : public rtc::ice::Resolver {
 public:
  RestrictedIceResolver(std::shared_ptr<rtc::ice::Resolver> platform, std::set<std::string> hosts);

  base::Result<std::vector<boost::asio::ip::address>> resolve(const std::string& host,
                                                              uint16_t port) override;

  // Whether resolving `address` (host, host:port or [host]:port) to `ip` must be refused.
  bool reject(std::string_view address, const boost::asio::ip::address& ip) const;

 private:
  const std::shared_ptr<rtc::ice::Resolver> platform_;
  const std::set<std::string> hosts_;
};

// The platform's network hooks; the system's resolver and interfaces when null.
struct IcePlatform {
  std::shared_ptr<rtc::ice::Resolver> resolver;
  std::shared_ptr<rtc::ice::InterfaceEnumerator> interfaces;
};

// The stack's configuration: the servers and policy of `configuration`, the restricted
// resolver, and the local interfaces enumerated once, now. When enumeration fails a warning
// goes to the process log and no host candidates are gathered.
rtc::Configuration iceAgentConfiguration(const std::vector<IceServer>& iceServers,
                                         const RtcConfiguration& configuration,
                                         const IcePlatform& platform = {});

// A peer connection on iceAgentConfiguration, or the stack's error unchanged.
base::Result<std::unique_ptr<rtc::PeerConnection>> newPeerConnection(
    const std::vector<IceServer>& iceServers, const RtcConfiguration& configuration,
    const IcePlatform& platform = {});

}  // namespace p2pcore

/*
 * Builds the rtc configuration for a session's peer connection. It copies the servers and policy,
 * fixes the local interface list at build time and installs a RestrictedIceResolver.
 * restrictedIceHosts supplies the normalised ICE server hosts to restrict. resolve asks the
 * platform resolver, then reject refuses a listed host that maps to a private address.
 */
#include "p2pcore/platform/restricted_ice_net.h"

#include <utility>

#include "base/ip.h"
#include "base/log.h"
#include "p2pcore/policy/hosts.h"

namespace p2pcore {

namespace {

// An IPv4 address is rebuilt from its four bytes; an IPv6 address is passed as its whole byte
// array.
base::ip::Address toAddress(const boost::asio::ip::address& ip) {
  if (ip.is_v4()) {
    auto b = ip.to_v4().to_bytes();
    return base::ip::Address::v4(b[0], b[1], b[2], b[3]);
  }
  return base::ip::Address::v6(ip.to_v6().to_bytes());
}

std::string joinHostPort(const std::string& host, uint16_t port) {
  // A host containing ':' is an IPv6 literal and gets brackets. For example, "::1" with 3478 gives
  // "[::1]:3478", and "a.b" with 3478 gives "a.b:3478".
  std::string out = host.find(':') == std::string::npos ? host : "[" + host + "]";
  return out + ":" + std::to_string(port);
}

// The interfaces seen when the connection was built.
class FixedInterfaces final : public rtc::ice::InterfaceEnumerator {
 public:
  // enumerate returns the same stored list every time, so interfaces that appear later are never
  // offered.
  explicit FixedInterfaces(std::vector<rtc::ice::NetworkAddress> addresses)
      : addresses_(std::move(addresses)) {}
  base::Result<std::vector<rtc::ice::NetworkAddress>> enumerate() override { return addresses_; }

 private:
  const std::vector<rtc::ice::NetworkAddress> addresses_;
};

}  // namespace

std::set<std::string> restrictedIceHosts(const std::vector<IceServer>& servers) {
  std::set<std::string> hosts;
  for (const auto& server : servers) {
    for (const auto& url : server.urls) {
      auto host = iceEndpointHost(url);
      // Hosts that cannot be read are skipped, and the set removes duplicates.
      if (host.ok()) hosts.insert(normalizeEndpointHost(*host));
    }
  }
  return hosts;
}

RestrictedIceResolver::RestrictedIceResolver(std::shared_ptr<rtc::ice::Resolver> platform,
                                             std::set<std::string> hosts)
    : platform_(std::move(platform)), hosts_(std::move(hosts)) {}

base::Result<std::vector<boost::asio::ip::address>> RestrictedIceResolver::resolve(
    const std::string& host, uint16_t port) {
  auto addresses = platform_->resolve(host, port);
  // A platform failure is passed back unchanged.
  if (!addresses.ok()) return addresses;
  static const char kRefused[] = "ICE endpoint resolved to a non-public address";
  // An empty answer is refused with the same error as a private address.
  if (addresses->empty()) return base::Error::make(kRefused);
  // One non-public address refuses the whole answer: the agent may try any of them.
  std::string text = joinHostPort(host, port);
  for (const auto& ip : *addresses) {
    if (reject(text, ip)) return base::Error::make(kRefused);
  }
  return addresses;
}

bool RestrictedIceResolver::reject(std::string_view address,
                                   const boost::asio::ip::address& ip) const {
  std::string_view host, port;
  // Text with no parsable port is taken whole as the host.
  if (!splitHostPort(address, host, port)) host = address;
  // Names outside the ticket's server hosts are never refused, whatever they resolve to.
  if (!hosts_.contains(normalizeEndpointHost(host))) return false;
  return privateIp(toAddress(ip));
}

rtc::Configuration iceAgentConfiguration(const std::vector<IceServer>& iceServers,
                                         const RtcConfiguration& configuration,
                                         const IcePlatform& platform) {
  rtc::Configuration out;
  // A session uses the one channel it creates; any the device opens is refused.
  out.acceptRemoteChannels = false;
  for (const auto& server : configuration.iceServers) {
    out.iceServers.push_back({server.urls, server.username, server.credential});
  }
  // kRelay maps to the stack's relay policy; any other value allows all candidates.
  out.iceTransportPolicy = configuration.iceTransportPolicy == IceTransportPolicy::kRelay
                               ? rtc::ice::TransportPolicy::kRelay
                               : rtc::ice::TransportPolicy::kAll;

  // A null hook falls back to the system enumerator, and likewise the system resolver at the
  // resolver step below.
  auto interfaces = platform.interfaces ? platform.interfaces : rtc::ice::systemInterfaces();
  auto enumerated = interfaces->enumerate();
  std::vector<rtc::ice::NetworkAddress> addresses;
  if (enumerated.ok()) {
    addresses = std::move(*enumerated);
  } else {
    base::log::warn(
        "P2P ICE local interface enumeration unavailable; using server-reflexive candidates only",
        {{"stage", "ice_interface_enumeration"}});
  }
  out.interfaces = std::make_shared<FixedInterfaces>(std::move(addresses));

  auto resolver = platform.resolver ? platform.resolver : rtc::ice::systemResolver();
  // The restricted hosts come from the iceServers argument, while the server entries above come
  // from configuration.iceServers.
  out.resolver =
      std::make_shared<RestrictedIceResolver>(std::move(resolver), restrictedIceHosts(iceServers));
  return out;
}

base::Result<std::unique_ptr<rtc::PeerConnection>> newPeerConnection(
    const std::vector<IceServer>& iceServers, const RtcConfiguration& configuration,
    const IcePlatform& platform) {
  return rtc::PeerConnection::create(iceAgentConfiguration(iceServers, configuration, platform));
}

}  // namespace p2pcore

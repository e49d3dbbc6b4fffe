// The ICE agent: gathers host, server-reflexive and relay candidates (TURN over UDP, TCP
// and TLS), runs connectivity checks and consent freshness, and carries datagrams on the
// selected pair. Every socket and timer lives on the owner's io_context, which one thread
// runs (the network thread). Public calls are safe from any thread; the callbacks run on
// the network thread and never after close() has returned (unless close() was called from
// inside a callback, which is allowed). The io_context must outlive the agent.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/result.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/ice_server.h"
#include "rtc/ice/interfaces.h"
#include "rtc/ice/resolver.h"
#include "rtc/ice/types.h"
#include "rtc/transport.h"

namespace rtc::ice {

struct AgentConfig {
  std::vector<IceServer> servers;
  TransportPolicy policy = TransportPolicy::kAll;
  Role role = Role::kControlling;
  // Generated when empty.
  std::string localUfrag;
  std::string localPassword;
  // The system's resolver and interfaces when null.
  std::shared_ptr<Resolver> resolver;
  std::shared_ptr<InterfaceEnumerator> interfaces;
  Timing timing;
  CheckMute muteChecks;
  uint16_t mtuProbeBytes = 0;  // see CoreConfig
};

struct AgentCallbacks {
  std::function<void(const Candidate&)> onLocalCandidate;
  std::function<void()> onGatheringDone;
  std::function<void(ConnectionState)> onStateChange;
  std::function<void(const SelectedPair&)> onSelectedPairChange;
  std::function<void(uint16_t bytes, bool carried)> onPathMtuProbed;
};

class Agent final : public DatagramTransport {
 public:
  // Checks the configuration: server URLs, TURN credentials, ufrag and password.
  static base::Result<std::unique_ptr<Agent>> create(asio::io_context& io, AgentConfig config,
                                                     AgentCallbacks callbacks);
  ~Agent() override;

  const std::string& localUfrag() const;
  const std::string& localPassword() const;

  // Starts gathering; each candidate is reported as found, then the end of gathering.
  void gather();
  // Ignored unless both follow the ICE rules (ice-chars; 4 to 256 and 22 to 256 long).
  void setRemoteCredentials(std::string ufrag, std::string password);
  // Remote candidates may come at any time; only the first ones count. An mDNS name (.local)
  // goes through the resolver, a few at a time and each for a limited time; one that does
  // not resolve in time, and every other name, is ignored. Candidates on addresses checks
  // must not go to (see remote_address.h) are ignored, before and after a lookup.
  void addRemoteCandidate(Candidate candidate);
  base::Error addRemoteCandidate(std::string_view line);
  void endOfRemoteCandidates();

  std::optional<SelectedPair> selectedPair() const;
  ConnectionState state() const;

  // Releases sockets, TURN allocations and timers. Idempotent.
  void close();

  // On the network thread: one datagram on the selected pair.
  bool send(std::span<const uint8_t> data) override;

  class Impl;

 private:
  Agent() = default;
  void deliverUp(std::span<const uint8_t> data) { deliver(data); }

  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc::ice

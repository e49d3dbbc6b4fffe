// Types the ICE agent shares with its owner: roles, policies, states, timing and the
// selected pair.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/waitable.h"
#include "rtc/ice/candidate.h"
#include "rtc/stun/address.h"

namespace rtc::ice {

using Clock = base::Clock;
using TimePoint = Clock::time_point;
using Duration = Clock::duration;
using stun::TransportAddress;
namespace asio = boost::asio;

enum class Role { kControlling, kControlled };
enum class TransportPolicy { kAll, kRelay };

// The W3C RTCIceConnectionState values the agent reports.
enum class ConnectionState { kNew, kChecking, kConnected, kDisconnected, kFailed, kClosed };
std::string_view toString(ConnectionState state);

// How the agent reaches a TURN server.
enum class TurnTransport { kUdp, kTcp, kTls };
std::string_view toString(TurnTransport transport);  // "udp", "tcp", "tls"

struct Timing {
  Duration pacing = std::chrono::milliseconds(50);  // Ta, between two checks
  // Connectivity and consent checks: retransmitted with a doubling interval up to a cap.
  Duration checkRto = std::chrono::milliseconds(500);
  Duration checkRtoMax = std::chrono::milliseconds(1600);
  int checkMaxTransmits = 7;
  // STUN and TURN server transactions over UDP: RTO, Rc and Rm.
  Duration serverRto = std::chrono::milliseconds(500);
  int serverMaxTransmits = 7;
  int serverLastWaitFactor = 16;
  // Over TCP and TLS a request is sent once and given this long (Ti).
  Duration reliableTimeout = std::chrono::milliseconds(39500);
  // The controlling side nominates the best valid pair once no better pair is pending,
  // or this long after the first pair became valid.
  Duration nominationDelay = std::chrono::milliseconds(500);
  // Consent freshness: a check every interval (randomised by +-20%); without a response
  // the state becomes disconnected, then failed when consent expires.
  Duration consentInterval = std::chrono::seconds(5);
  Duration disconnectedAfter = std::chrono::seconds(8);
  Duration consentTimeout = std::chrono::seconds(30);
  // With every pair failed and gathering over, how long to wait for more remote candidates
  // when the peer has not said it has no more.
  Duration failTimeout = std::chrono::seconds(15);
  // Name lookups end with an error after this long, even while getaddrinfo is still
  // waiting: our STUN and TURN servers' names, and the peer's mDNS names.
  Duration serverLookupTimeout = std::chrono::seconds(10);
  Duration remoteLookupTimeout = std::chrono::seconds(5);
  // A path MTU probe: sent this many times, this far apart, before it counts as lost.
  Duration mtuProbeRto = std::chrono::milliseconds(200);
  int mtuProbeTransmits = 3;
};

// A switch the owner may flip at any time: while it is on, the agent leaves the peer's
// connectivity and consent checks unanswered, as a peer that withdrew consent would. For
// fault injection; null means always answer.
using CheckMute = std::shared_ptr<const std::atomic<bool>>;

struct SelectedPair {
  Candidate local;
  Candidate remote;
  // How a local relay candidate reaches its TURN server ("udp", "tcp", "tls"); empty for
  // other local candidates.
  std::string localRelayProtocol;

  friend bool operator==(const SelectedPair&, const SelectedPair&) = default;
};

}  // namespace rtc::ice

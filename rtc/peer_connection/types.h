// What a peer connection is configured with and what it reports, modelled on the W3C
// RTCPeerConnection dictionaries.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/ice/candidate.h"
#include "rtc/ice/ice_server.h"
#include "rtc/ice/interfaces.h"
#include "rtc/ice/resolver.h"
#include "rtc/ice/types.h"

namespace rtc {

struct Configuration {
  std::vector<ice::IceServer> iceServers;
  ice::TransportPolicy iceTransportPolicy = ice::TransportPolicy::kAll;
  // The ICE agent's hooks: every STUN/TURN server name is resolved through `resolver`, and
  // host candidates come from `interfaces` (the system's when null).
  std::shared_ptr<ice::Resolver> resolver;
  std::shared_ptr<ice::InterfaceEnumerator> interfaces;
  ice::Timing iceTiming;
  // Leaves the peer's ICE checks unanswered while on (fault injection; see ice::CheckMute).
  ice::CheckMute iceMuteChecks;
  // A DTLS handshake that has not completed this long after ICE connected fails.
  std::chrono::milliseconds dtlsHandshakeTimeout{10000};
  // Largest incoming message, announced as a=max-message-size.
  uint64_t maxMessageSize = 262144;
  // Whether channels the remote opens are taken. A side that only uses the one channel it
  // creates refuses them: each is closed at once (its stream reset), and the association
  // takes in only the streams that one channel may be given (ids 0 and 1, by DTLS role).
  bool acceptRemoteChannels = true;
};

enum class SdpType { kOffer, kAnswer };
const char* toString(SdpType type);

struct SessionDescription {
  SdpType type = SdpType::kOffer;
  std::string sdp;
};

// A trickled candidate in its initialisation form. An empty candidate line means the
// remote has no more candidates.
struct IceCandidateInit {
  std::string candidate;  // "candidate:..."
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
};

// W3C RTCPeerConnectionState.
enum class PeerConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };
const char* toString(PeerConnectionState state);

enum class SignalingState { kStable, kHaveLocalOffer, kHaveRemoteOffer, kClosed };

// A candidate's type: host, server reflexive ("srflx"), peer reflexive ("prflx") or relay.
using CandidateType = ice::CandidateType;
// A candidate's transport; kOther for any token but "udp" and "tcp".
enum class CandidateProtocol { kUdp, kTcp, kOther };

struct CandidateInfo {
  CandidateType candidateType = CandidateType::kHost;
  CandidateProtocol transport = CandidateProtocol::kUdp;
  // The same as text, for reports: "host", "srflx", "prflx" or "relay"; the transport's name,
  // lower case ("udp", "tcp").
  std::string type;
  std::string protocol;
  std::string address;
  uint16_t port = 0;
  // For a local relay candidate: how it reaches its TURN server ("udp", "tcp", "tls").
  std::string relayProtocol;
};

struct CandidatePair {
  CandidateInfo local;
  CandidateInfo remote;
};

CandidatePair describePair(const ice::SelectedPair& pair);

// The stack's parsers, for checking what a remote side sends before it is applied.
// The type of one candidate attribute.
base::Result<CandidateType> parseCandidateType(std::string_view line);

struct SdpAttribute {
  std::string name;
  std::string value;  // the text after the first ':', empty without one
};
// The "a=" attributes of a session description: session level first, then each media section
// in order.
base::Result<std::vector<SdpAttribute>> parseSdpAttributes(std::string_view sdp);

}  // namespace rtc

// The connectivity core's vocabulary: text enumerations and the records that pass between
// the host-facing side and the core.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "p2pcore/time.h"

namespace p2pcore {

// A text enumeration: any text may arrive from outside, the named constants are the known
// values, compared byte for byte. Each enumeration is its own type.
template <class Derived>
class TextEnum {
 public:
  TextEnum() = default;
  TextEnum(std::string value) : value_(std::move(value)) {}  // NOLINT: texts convert freely
  TextEnum(std::string_view value) : value_(value) {}        // NOLINT
  TextEnum(const char* value) : value_(value) {}             // NOLINT

  const std::string& str() const { return value_; }
  bool empty() const { return value_.empty(); }

  // Exact-match overloads only, so a text enumeration never compares with another one.
  friend bool operator==(const Derived& a, const Derived& b) { return a.str() == b.str(); }
  friend bool operator==(const Derived& a, std::string_view b) { return a.str() == b; }
  friend bool operator==(const Derived& a, const std::string& b) { return a.str() == b; }
  friend bool operator==(const Derived& a, const char* b) { return a.str() == b; }

 private:
  std::string value_;
};

class ConnectionProfile : public TextEnum<ConnectionProfile> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view kSovereignDirectOnly = "SOVEREIGN_DIRECT_ONLY";
  static constexpr std::string_view kRemoteopsCompatibility = "REMOTEOPS_COMPATIBILITY";
  bool valid() const { return *this == kSovereignDirectOnly || *this == kRemoteopsCompatibility; }
};

class ClientPlatform : public TextEnum<ClientPlatform> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view kElectron = "electron";
  static constexpr std::string_view kUniNative = "uni_native";
  bool valid() const { return *this == kElectron || *this == kUniNative; }
};

class TransportPolicy : public TextEnum<TransportPolicy> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view kDirectOnly = "DIRECT_ONLY";
  static constexpr std::string_view kTurnOnly = "TURN_ONLY";
};

class TurnFallbackPolicy : public TextEnum<TurnFallbackPolicy> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view kOnDirectUnavailable = "ON_DIRECT_UNAVAILABLE";
};

class ConnectionState : public TextEnum<ConnectionState> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view kSignaling = "SIGNALING";
  static constexpr std::string_view kIceConnecting = "ICE_CONNECTING";
  static constexpr std::string_view kConnected = "CONNECTED";
  static constexpr std::string_view kDisconnected = "DISCONNECTED";
  static constexpr std::string_view kFailed = "FAILED";
  static constexpr std::string_view kClosed = "CLOSED";
};

class PathState : public TextEnum<PathState> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view kUnknown = "UNKNOWN";
  static constexpr std::string_view kDirect = "DIRECT";
  static constexpr std::string_view kTurnRelayed = "TURN_RELAYED";
  static constexpr std::string_view kUnavailable = "UNAVAILABLE";
};

class FallbackReason : public TextEnum<FallbackReason> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view kDirectTimeout = "DIRECT_TIMEOUT";
  static constexpr std::string_view kIceFailed = "ICE_FAILED";
};

// What the caller asks for and expects the ticket to be bound to.
struct SessionRequest {
  std::string deviceId;
  std::string applicationId;
  p2pcore::ClientPlatform clientPlatform;
  p2pcore::TransportPolicy transportPolicy;
  std::string fallbackFromSessionId;
  p2pcore::FallbackReason fallbackReason;
};

// One STUN or TURN server of a ticket.
struct IceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // a TURN password; never logged or shown
  Time expiresAt = kZeroTime;
};

// The connectivity ticket the gateway issued for one session. Its signature is the gateway's
// business; the core checks shape, binding and policy.
struct SessionTicket {
  std::string deviceId;
  std::string applicationId;
  p2pcore::ClientPlatform clientPlatform;
  std::string sessionId;
  std::string streamId;
  std::string signalingUrl;
  std::string connectToken;  // single-use bearer token; never logged or shown
  Time connectExpiresAt = kZeroTime;
  Time sessionExpiresAt = kZeroTime;
  std::vector<IceServer> iceServers;
  p2pcore::TransportPolicy transportPolicy;
  p2pcore::TransportPolicy dataPathPolicy;
  std::string protocolVersion;
  std::string fallbackFromSessionId;
  p2pcore::FallbackReason fallbackReason;
  bool relayOnly = false;
};

// A candidate's type and transport, and the path a pair takes. They travel as these values;
// text appears only where a remote side reports them.
enum class CandidateType { kHost, kSrflx, kPrflx, kRelay, kUnknown };
enum class CandidateProtocol { kUdp, kTcp, kUnknown };
enum class PairPath { kDirect, kRelay, kUnknown };

// One ICE candidate pair as the local stack or the remote side reports it.
struct CandidatePair {
  PairPath path = PairPath::kUnknown;
  CandidateType localCandidateType = CandidateType::kUnknown;
  CandidateType remoteCandidateType = CandidateType::kUnknown;
  // The transport of each end, as the reporting side sees them; equal unless the pair mixes
  // transports.
  CandidateProtocol localProtocol = CandidateProtocol::kUnknown;
  CandidateProtocol remoteProtocol = CandidateProtocol::kUnknown;
  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

// A copy of a session's state at one moment.
struct Snapshot {
  std::string deviceId;
  std::string applicationId;
  std::string sessionId;
  std::string streamId;
  ConnectionProfile profile;
  ConnectionState state;
  PathState path;
  p2pcore::TransportPolicy transportPolicy;
  p2pcore::FallbackReason fallbackReason;
  std::optional<CandidatePair> localPair;
  std::optional<CandidatePair> agentPair;
  std::string lastError;
};

// One notification of a state change.
struct Event {
  p2pcore::Snapshot snapshot;
  base::Error err;
};

inline constexpr std::string_view kTicketProtocolVersion = "quillop.connectivity.v1";

}  // namespace p2pcore

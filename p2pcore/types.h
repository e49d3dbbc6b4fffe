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
  static constexpr std::string_view SOVEREIGN_DIRECT_ONLY = "SOVEREIGN_DIRECT_ONLY";
  static constexpr std::string_view REMOTEOPS_COMPATIBILITY = "REMOTEOPS_COMPATIBILITY";
  bool Valid() const { return *this == SOVEREIGN_DIRECT_ONLY || *this == REMOTEOPS_COMPATIBILITY; }
};

class ClientPlatform : public TextEnum<ClientPlatform> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view ELECTRON = "electron";
  static constexpr std::string_view UNI_NATIVE = "uni_native";
  bool Valid() const { return *this == ELECTRON || *this == UNI_NATIVE; }
};

class TransportPolicy : public TextEnum<TransportPolicy> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view DIRECT_ONLY = "DIRECT_ONLY";
  static constexpr std::string_view TURN_ONLY = "TURN_ONLY";
};

class TURNFallbackPolicy : public TextEnum<TURNFallbackPolicy> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view ON_DIRECT_UNAVAILABLE = "ON_DIRECT_UNAVAILABLE";
};

class ConnectionState : public TextEnum<ConnectionState> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view SIGNALING = "SIGNALING";
  static constexpr std::string_view ICE_CONNECTING = "ICE_CONNECTING";
  static constexpr std::string_view CONNECTED = "CONNECTED";
  static constexpr std::string_view DISCONNECTED = "DISCONNECTED";
  static constexpr std::string_view FAILED = "FAILED";
  static constexpr std::string_view CLOSED = "CLOSED";
};

class PathState : public TextEnum<PathState> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view UNKNOWN = "UNKNOWN";
  static constexpr std::string_view DIRECT = "DIRECT";
  static constexpr std::string_view TURN_RELAYED = "TURN_RELAYED";
  static constexpr std::string_view UNAVAILABLE = "UNAVAILABLE";
};

class FallbackReason : public TextEnum<FallbackReason> {
 public:
  using TextEnum::TextEnum;
  static constexpr std::string_view DIRECT_TIMEOUT = "DIRECT_TIMEOUT";
  static constexpr std::string_view ICE_FAILED = "ICE_FAILED";
};

// What the caller asks for and expects the ticket to be bound to.
struct SessionRequest {
  std::string DeviceID;
  std::string ApplicationID;
  p2pcore::ClientPlatform ClientPlatform;
  p2pcore::TransportPolicy TransportPolicy;
  std::string FallbackFromSessionID;
  p2pcore::FallbackReason FallbackReason;
};

// One STUN or TURN server of a ticket.
struct ICEServer {
  std::vector<std::string> URLs;
  std::string Username;
  std::string Credential;  // a TURN password; never logged or shown
  Time ExpiresAt = kZeroTime;
};

// The connectivity ticket the gateway issued for one session. Its signature is the gateway's
// business; the core checks shape, binding and policy.
struct SessionTicket {
  std::string DeviceID;
  std::string ApplicationID;
  p2pcore::ClientPlatform ClientPlatform;
  std::string SessionID;
  std::string StreamID;
  std::string SignalingURL;
  std::string ConnectToken;  // single-use bearer token; never logged or shown
  Time ConnectExpiresAt = kZeroTime;
  Time SessionExpiresAt = kZeroTime;
  std::vector<ICEServer> ICEServers;
  p2pcore::TransportPolicy TransportPolicy;
  p2pcore::TransportPolicy DataPathPolicy;
  std::string ProtocolVersion;
  std::string FallbackFromSessionID;
  p2pcore::FallbackReason FallbackReason;
  bool RelayOnly = false;
};

// One ICE candidate pair as the local stack or the remote side reports it.
struct CandidatePair {
  std::string Path;                // "direct" or "relay"
  std::string LocalCandidateType;  // "host", "srflx", "prflx" or "relay"
  std::string RemoteCandidateType;
  std::string Protocol;  // "udp", "tcp", "udp/tcp" or "tcp/udp"
  friend bool operator==(const CandidatePair&, const CandidatePair&) = default;
};

// A copy of a session's state at one moment.
struct Snapshot {
  std::string DeviceID;
  std::string ApplicationID;
  std::string SessionID;
  std::string StreamID;
  ConnectionProfile Profile;
  ConnectionState State;
  PathState Path;
  p2pcore::TransportPolicy TransportPolicy;
  p2pcore::FallbackReason FallbackReason;
  std::optional<CandidatePair> LocalPair;
  std::optional<CandidatePair> AgentPair;
  std::string LastError;
};

// One notification of a state change.
struct Event {
  p2pcore::Snapshot Snapshot;
  base::Error Err;
};

inline constexpr std::string_view kTicketProtocolVersion = "quillop.connectivity.v1";

}  // namespace p2pcore

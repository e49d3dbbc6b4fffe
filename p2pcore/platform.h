// What a session needs from its platform: the peer connection and the signaling socket, kept
// abstract so the core stays free of the WebRTC stack and the WebSocket client.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/context.h"
#include "base/result.h"

namespace p2pcore {

enum class StackCandidateType { kHost, kSrflx, kPrflx, kRelay, kUnknown };
enum class StackProtocol { kUdp, kTcp, kUnknown };

struct StackCandidate {
  StackCandidateType type = StackCandidateType::kUnknown;
  StackProtocol protocol = StackProtocol::kUnknown;
};

// The ICE transport's selected pair as the stack reports it; either end may be missing.
struct StackPair {
  std::optional<StackCandidate> local;
  std::optional<StackCandidate> remote;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // The selected pair of the ICE transport reached through SCTP, then DTLS, then ICE. An error
  // when any of those transports is missing or the stack cannot report the pair; no pair when
  // none is selected yet.
  virtual base::Result<std::optional<StackPair>> selectedCandidatePair() = 0;

  virtual base::Error close() = 0;
};

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;

  // Writes one text message; gives up when `ctx` ends.
  virtual base::Error writeText(const base::ContextPtr& ctx, std::string_view message) = 0;

  virtual base::Error close(uint16_t code, std::string_view reason) = 0;
};

}  // namespace p2pcore

// What a session needs from its platform: the peer connection, its DataChannel and the signaling
// socket, kept abstract so the core stays free of the WebRTC stack and the WebSocket client.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "p2pcore/types.h"

namespace p2pcore {

struct StackCandidate {
  CandidateType type = CandidateType::kUnknown;
  CandidateProtocol protocol = CandidateProtocol::kUnknown;
};

// The ICE transport's selected pair as the stack reports it; either end may be missing.
struct StackPair {
  std::optional<StackCandidate> local;
  std::optional<StackCandidate> remote;
};

class PeerConnection {
 public:
  virtual ~PeerConnection() = default;

  // Applies the device's SDP text as the remote description, of type answer.
  virtual base::Error setRemoteAnswer(std::string_view sdp) = 0;
  // Adds one remote candidate line (with or without "candidate:"), without a username fragment.
  virtual base::Error addRemoteCandidate(std::string_view candidate,
                                         const std::optional<std::string>& sdpMid,
                                         std::optional<uint16_t> sdpMLineIndex) = 0;

  // The selected pair of the ICE transport reached through SCTP, then DTLS, then ICE. An error
  // when any of those transports is missing or the stack cannot report the pair; no pair when
  // none is selected yet.
  virtual base::Result<std::optional<StackPair>> selectedCandidatePair() = 0;

  virtual base::Error close() = 0;
};

// The session's DataChannel as the HTTP tunnel uses it.
class DataChannel {
 public:
  virtual ~DataChannel() = default;

  // Whether the ready state is "open", the only state that allows sending.
  virtual bool isOpen() const = 0;
  // Bytes handed to send() that have not yet left the send queue.
  virtual uint64_t bufferedAmount() const = 0;
  // Queues one binary message.
  virtual base::Error sendBinary(std::string_view message) = 0;
};

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;

  // The next message, text or binary; an error once the socket has ended or `ctx` ends.
  virtual base::Result<std::string> read(const base::ContextPtr& ctx) = 0;

  // Writes one text message; gives up when `ctx` ends.
  virtual base::Error writeText(const base::ContextPtr& ctx, std::string_view message) = 0;

  virtual base::Error close(uint16_t code, std::string_view reason) = 0;
};

}  // namespace p2pcore

// What a session needs from its platform: the peer connection, its DataChannel and the signaling
// socket, kept abstract so the core stays free of the WebRTC stack and the WebSocket client.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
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

// The W3C peer connection states.
enum class StackConnectionState { kNew, kConnecting, kConnected, kDisconnected, kFailed, kClosed };

// A gathered local candidate in its initialisation form: "candidate:" and the attribute value,
// with the media-section identifier and index the stack attached.
struct StackCandidateInit {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
};

class DataChannel;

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

  // Establishment. A DataChannel with no options: ordered, reliable, negotiated in-band.
  virtual base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string_view label) = 0;
  // An SDP offer with no options, then setting it as the local description (which starts
  // candidate gathering).
  virtual base::Result<std::string> createOffer() = 0;
  virtual base::Error setLocalOffer(std::string_view sdp) = 0;

  // Handlers, registered once before the events can happen; the stack calls them from its own
  // tasks, never while a lock of the caller is held. A local candidate, or none once gathering
  // is complete.
  virtual void onLocalCandidate(std::function<void(std::optional<StackCandidateInit>)> fn) = 0;
  virtual void onConnectionStateChange(std::function<void(StackConnectionState)> fn) = 0;
  // Changes of the ICE transport's selected pair. False when the stack has no such transport
  // yet; the pair is then learnt from the connected state only.
  virtual bool onSelectedPairChange(std::function<void(const StackPair&)> fn) = 0;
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

  // Handlers, registered before the channel can open. A message's bytes, text or binary, are
  // the handler's to read only while it runs. A channel that reports no events (one a test or
  // benchmark drives directly through the tunnel) keeps these defaults; the stack's channel
  // overrides them.
  virtual void onOpen(std::function<void()>) {}
  virtual void onClose(std::function<void()>) {}
  virtual void onMessage(std::function<void(std::string_view message, bool isText)>) {}
};

class SignalingSocket {
 public:
  virtual ~SignalingSocket() = default;

  // The next message, text or binary; an error once the socket has ended or `ctx` ends.
  virtual base::Result<std::string> read(const base::ContextPtr& ctx) = 0;

  // Writes one text message; gives up when `ctx` ends.
  virtual base::Error writeText(const base::ContextPtr& ctx, std::string_view message) = 0;

  virtual base::Error close(uint16_t code, std::string_view reason) = 0;

  // The subprotocol the server selected at the upgrade, "" for none.
  virtual std::string selectedSubprotocol() const = 0;
  // Largest message a read accepts; a longer one ends the socket. Set before the first read.
  virtual void setReadLimit(uint64_t bytes) = 0;
};

}  // namespace p2pcore

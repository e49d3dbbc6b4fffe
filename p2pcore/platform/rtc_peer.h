// The session's PeerConnection on the data-only WebRTC stack.
#pragma once

#include <memory>
#include <string_view>

#include "p2pcore/platform/interfaces.h"
#include "rtc/peer_connection/peer_connection.h"

namespace p2pcore {

// The stack's candidate types and transports in the core's terms.
CandidateType candidateType(rtc::CandidateType type);
// kOther and any value outside the listed enumerators map to kUnknown.
CandidateProtocol candidateProtocol(rtc::CandidateProtocol protocol);
// Converts both ends of a pair, keeping only each side's type and transport.
StackPair stackPair(const rtc::CandidatePair& pair);
// Maps each connection state one to one; an unlisted value becomes kNew.
StackConnectionState stackConnectionState(rtc::PeerConnectionState state);

// Implements the core's PeerConnection over a shared stack connection; each method forwards to it
// and converts types at the boundary, and the class keeps no state beyond the pointer.
class RtcPeerAdapter final : public PeerConnection {
 public:
  explicit RtcPeerAdapter(std::shared_ptr<rtc::PeerConnection> peer);

  // The connection itself, for its callbacks and DataChannel.
  rtc::PeerConnection& peer() const { return *peer_; }

  base::Error setRemoteAnswer(std::string_view sdp) override;
  base::Error addRemoteCandidate(std::string_view candidate,
                                 const std::optional<std::string>& sdpMid,
                                 std::optional<uint16_t> sdpMLineIndex) override;
  // Errors when the connection is closed or has no local description yet; returns an empty
  // optional when ICE has not chosen a pair.
  base::Result<std::optional<StackPair>> selectedCandidatePair() override;
  base::Error close() override;

  base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string_view label) override;
  base::Result<std::string> createOffer() override;
  base::Error setLocalOffer(std::string_view sdp) override;
  void onLocalCandidate(std::function<void(std::optional<StackCandidateInit>)> fn) override;
  void onConnectionStateChange(std::function<void(StackConnectionState)> fn) override;
  bool onSelectedPairChange(std::function<void(const StackPair&)> fn) override;

 private:
  const std::shared_ptr<rtc::PeerConnection> peer_;
};

}  // namespace p2pcore

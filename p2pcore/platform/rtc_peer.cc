/*
 * Bridges the WebRTC stack's peer connection to the core's PeerConnection interface and translates
 * the stack's candidate, protocol and connection-state enums into the core's. The adapter holds a
 * shared pointer to the connection and forwards each call, turning SDP strings into typed
 * descriptions, candidate lines into the attribute form and stack callbacks into core types. Data
 * channels it creates are wrapped in RtcDataChannelAdapter. selectedCandidatePair answers only
 * after setLocalOffer has installed a local description and before the connection is closed.
 */
#include "p2pcore/platform/rtc_peer.h"

#include "p2pcore/platform/rtc_data_channel.h"

#include <string>
#include <utility>

namespace p2pcore {

namespace {

constexpr std::string_view kCandidatePrefix = "candidate:";

// Reduces the stack's candidate info to its type and transport; all other fields are dropped.
StackCandidate stackCandidate(const rtc::CandidateInfo& info) {
  return {candidateType(info.candidateType), candidateProtocol(info.transport)};
}

}  // namespace

CandidateType candidateType(rtc::CandidateType type) {
  switch (type) {
    case rtc::CandidateType::kHost:
      return CandidateType::kHost;
    case rtc::CandidateType::kServerReflexive:
      return CandidateType::kSrflx;
    case rtc::CandidateType::kPeerReflexive:
      return CandidateType::kPrflx;
    case rtc::CandidateType::kRelay:
      return CandidateType::kRelay;
  }
  // Reached only for a value outside the listed enumerators, which is reported as kUnknown.
  return CandidateType::kUnknown;
}

CandidateProtocol candidateProtocol(rtc::CandidateProtocol protocol) {
  switch (protocol) {
    case rtc::CandidateProtocol::kUdp:
      return CandidateProtocol::kUdp;
    case rtc::CandidateProtocol::kTcp:
      return CandidateProtocol::kTcp;
    case rtc::CandidateProtocol::kOther:
      // kOther falls through to the same kUnknown result as an unlisted value.
      break;
  }
  return CandidateProtocol::kUnknown;
}

StackPair stackPair(const rtc::CandidatePair& pair) {
  return {stackCandidate(pair.local), stackCandidate(pair.remote)};
}

StackConnectionState stackConnectionState(rtc::PeerConnectionState state) {
  switch (state) {
    case rtc::PeerConnectionState::kNew:
      return StackConnectionState::kNew;
    case rtc::PeerConnectionState::kConnecting:
      return StackConnectionState::kConnecting;
    case rtc::PeerConnectionState::kConnected:
      return StackConnectionState::kConnected;
    case rtc::PeerConnectionState::kDisconnected:
      return StackConnectionState::kDisconnected;
    case rtc::PeerConnectionState::kFailed:
      return StackConnectionState::kFailed;
    case rtc::PeerConnectionState::kClosed:
      return StackConnectionState::kClosed;
  }
  // An out-of-range state is reported as kNew rather than as an error.
  return StackConnectionState::kNew;
}

RtcPeerAdapter::RtcPeerAdapter(std::shared_ptr<rtc::PeerConnection> peer)
    : peer_(std::move(peer)) {}

base::Error RtcPeerAdapter::setRemoteAnswer(std::string_view sdp) {
  return peer_->setRemoteDescription({rtc::SdpType::kAnswer, std::string(sdp)});
}

base::Error RtcPeerAdapter::addRemoteCandidate(std::string_view candidate,
                                               const std::optional<std::string>& sdpMid,
                                               std::optional<uint16_t> sdpMLineIndex) {
  // Example: "1 1 udp ..." becomes "candidate:1 1 udp ...", while a line already starting with
  // "candidate:" passes unchanged.
  std::string line(candidate);
  // The stack wants the attribute form; an empty line stays empty (end of candidates).
  if (!line.empty() && !line.starts_with(kCandidatePrefix)) {
    line.insert(0, kCandidatePrefix);
  }
  return peer_->addIceCandidate({std::move(line), sdpMid, sdpMLineIndex});
}

base::Result<std::optional<StackPair>> RtcPeerAdapter::selectedCandidatePair() {
  // The transports exist from the local description until close.
  if (peer_->signalingState() == rtc::SignalingState::kClosed) {
    return base::Error::make("peer connection is closed");
  }
  if (!peer_->localDescription()) return base::Error::make("ICE transport is not started");
  auto pair = peer_->selectedCandidatePair();
  // Having no selected pair yet is a success with an empty optional, distinct from the two errors
  // above.
  if (!pair) return std::optional<StackPair>();
  return std::optional<StackPair>(stackPair(*pair));
}

base::Error RtcPeerAdapter::close() {
  // This method always returns no error, whatever the stack's close does.
  peer_->close();
  return {};
}

base::Result<std::shared_ptr<DataChannel>> RtcPeerAdapter::createDataChannel(
    std::string_view label) {
  auto channel = peer_->createDataChannel(std::string(label));
  if (!channel.ok()) return channel.error();
  // Wraps the stack's channel so the session sees only the DataChannel interface; a creation
  // failure passes through unchanged.
  return std::shared_ptr<DataChannel>(std::make_shared<RtcDataChannelAdapter>(*channel));
}

base::Result<std::string> RtcPeerAdapter::createOffer() {
  auto offer = peer_->createOffer();
  if (!offer.ok()) return offer.error();
  // Only the offer's SDP text is returned and it is not applied, so setLocalOffer must be called
  // with it before selectedCandidatePair can succeed.
  return std::move(offer->sdp);
}

base::Error RtcPeerAdapter::setLocalOffer(std::string_view sdp) {
  // Installs the local description that selectedCandidatePair requires.
  return peer_->setLocalDescription({rtc::SdpType::kOffer, std::string(sdp)});
}

void RtcPeerAdapter::onLocalCandidate(std::function<void(std::optional<StackCandidateInit>)> fn) {
  peer_->onLocalCandidate([fn = std::move(fn)](std::optional<rtc::IceCandidateInit> c) {
    // An absent candidate from the stack is forwarded as nullopt without conversion.
    if (!c) return fn(std::nullopt);
    fn(StackCandidateInit{std::move(c->candidate), std::move(c->sdpMid), c->sdpMLineIndex});
  });
}

void RtcPeerAdapter::onConnectionStateChange(std::function<void(StackConnectionState)> fn) {
  peer_->onConnectionStateChange(
      [fn = std::move(fn)](rtc::PeerConnectionState s) { fn(stackConnectionState(s)); });
}

bool RtcPeerAdapter::onSelectedPairChange(std::function<void(const StackPair&)> fn) {
  // The stack's ICE transport lives as long as the connection, so the handler always fits.
  peer_->onSelectedPairChange(
      [fn = std::move(fn)](const rtc::CandidatePair& pair) { fn(stackPair(pair)); });
  // Always true, since registration with this stack is never refused.
  return true;
}

}  // namespace p2pcore

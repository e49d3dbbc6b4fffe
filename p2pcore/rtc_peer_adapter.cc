/*
 * Wraps the stack's peer connection in RTCPeerAdapter and maps the stack's textual candidate types
 * and protocol names onto the core's enums. Besides forwarding descriptions, remote candidates,
 * pair queries and close, the adapter runs the stack's parsers over candidate lines and SDP, so
 * callers can learn a candidate's type or read the attribute list without touching stack types.
 */
#include "p2pcore/rtc_peer_adapter.h"

#include <string>
#include <utility>

#include "rtc/ice/candidate.h"
#include "rtc/sdp/session_description.h"

namespace p2pcore {

namespace {

constexpr std::string_view kCandidatePrefix = "candidate:";

StackCandidate stackCandidate(const rtc::CandidateInfo& info) {
  return {stackCandidateType(info.type), stackProtocol(info.protocol)};
}

// Appends name/value pairs in list order, leaving out's existing entries in place.
void appendAttributes(const rtc::sdp::AttributeList& list, std::vector<SDPAttribute>& out) {
  for (const auto& a : list.attributes) out.push_back({a.name, a.value});
}

}  // namespace

// Names match exactly and case-sensitively; anything else, including "HOST", is kUnknown.
StackCandidateType stackCandidateType(std::string_view type) {
  if (type == "host") return StackCandidateType::kHost;
  if (type == "srflx") return StackCandidateType::kSrflx;
  if (type == "prflx") return StackCandidateType::kPrflx;
  if (type == "relay") return StackCandidateType::kRelay;
  return StackCandidateType::kUnknown;
}

StackProtocol stackProtocol(std::string_view protocol) {
  if (protocol == "udp") return StackProtocol::kUdp;
  if (protocol == "tcp") return StackProtocol::kTcp;
  return StackProtocol::kUnknown;
}

StackPair stackPair(const rtc::CandidatePair& pair) {
  return {stackCandidate(pair.local), stackCandidate(pair.remote)};
}

RTCPeerAdapter::RTCPeerAdapter(std::shared_ptr<rtc::PeerConnection> peer)
    : peer_(std::move(peer)) {}

base::Error RTCPeerAdapter::setRemoteAnswer(std::string_view sdp) {
  return peer_->setRemoteDescription({rtc::SdpType::kAnswer, std::string(sdp)});
}

base::Error RTCPeerAdapter::addRemoteCandidate(std::string_view candidate,
                                               const std::optional<std::string>& sdpMid,
                                               std::optional<uint16_t> sdpMLineIndex) {
  std::string line(candidate);
  // The stack wants the attribute form; an empty line stays empty (end of candidates).
  if (!line.empty() && !line.starts_with(kCandidatePrefix)) {
    // Example: "1 1 udp ..." becomes "candidate:1 1 udp ...".
    line.insert(0, kCandidatePrefix);
  }
  return peer_->addIceCandidate({std::move(line), sdpMid, sdpMLineIndex});
}

base::Result<StackCandidateType> RTCPeerAdapter::parseCandidateType(std::string_view line) const {
  auto candidate = rtc::ice::parseCandidate(line);
  if (!candidate.ok()) return candidate.error();
  // The parsed type goes back through its string name, so the same mapping as stackCandidateType
  // applies.
  return stackCandidateType(rtc::ice::toString(candidate->type));
}

base::Result<std::vector<SDPAttribute>> RTCPeerAdapter::parseSDPAttributes(
    std::string_view sdp) const {
  auto description = rtc::sdp::parse(sdp);
  if (!description.ok()) return description.error();
  std::vector<SDPAttribute> out;
  appendAttributes(*description, out);
  // Session-level attributes come first, then each media section's in media order, giving one flat
  // list across all levels.
  for (const auto& media : description->media) appendAttributes(media, out);
  return out;
}

base::Result<std::optional<StackPair>> RTCPeerAdapter::selectedCandidatePair() {
  // The transports exist from the local description until close.
  if (peer_->signalingState() == rtc::SignalingState::kClosed) {
    return base::Error::make("peer connection is closed");
  }
  if (!peer_->localDescription()) return base::Error::make("ICE transport is not started");
  auto pair = peer_->selectedCandidatePair();
  // Having no selected pair yet is a success with an empty optional.
  if (!pair) return std::optional<StackPair>();
  return std::optional<StackPair>(stackPair(*pair));
}

base::Error RTCPeerAdapter::close() {
  // Always returns no error, whatever the stack's close does.
  peer_->close();
  return {};
}

}  // namespace p2pcore

/*
 * Turns ICE candidates and selected pairs into the report structs, names the enum values for text
 * output, and exposes the stack's candidate and SDP parsers so a remote side's input can be
 * checked before it is applied.
 */
#include "rtc/peer_connection/types.h"

#include "rtc/sdp/session_description.h"

namespace rtc {
namespace {

// The match is exact and case-sensitive: "UDP" or any other token gives kOther.
CandidateProtocol transportOf(std::string_view transport) {
  if (transport == "udp") return CandidateProtocol::kUdp;
  if (transport == "tcp") return CandidateProtocol::kTcp;
  return CandidateProtocol::kOther;
}

// relayProtocol stays empty here; describePair fills it in for the local candidate only.
CandidateInfo describe(const ice::Candidate& c) {
  return CandidateInfo{c.type,
                       transportOf(c.transport),
                       std::string(ice::toString(c.type)),
                       c.transport,
                       c.address,
                       c.port,
                       {}};
}

void appendAttributes(const sdp::AttributeList& list, std::vector<SdpAttribute>& out) {
  for (const auto& a : list.attributes) out.push_back({a.name, a.value});
}

}  // namespace

const char* toString(SdpType type) {
  return type == SdpType::kOffer ? "offer" : "answer";
}

const char* toString(PeerConnectionState state) {
  switch (state) {
    case PeerConnectionState::kNew:
      return "new";
    case PeerConnectionState::kConnecting:
      return "connecting";
    case PeerConnectionState::kConnected:
      return "connected";
    case PeerConnectionState::kDisconnected:
      return "disconnected";
    case PeerConnectionState::kFailed:
      return "failed";
    case PeerConnectionState::kClosed:
      return "closed";
  }
  // Reached only for a value outside the enumerators.
  return "new";
}

CandidatePair describePair(const ice::SelectedPair& pair) {
  CandidatePair out{describe(pair.local), describe(pair.remote)};
  out.local.relayProtocol = pair.localRelayProtocol;
  return out;
}

base::Result<CandidateType> parseCandidateType(std::string_view line) {
  auto candidate = ice::parseCandidate(line);
  if (!candidate.ok()) return candidate.error();
  return candidate->type;
}

// A parse failure returns the parser's error and collects nothing; otherwise the session-level
// attributes come first, then each media section's in order.
base::Result<std::vector<SdpAttribute>> parseSdpAttributes(std::string_view sdp) {
  auto description = sdp::parse(sdp);
  if (!description.ok()) return description.error();
  std::vector<SdpAttribute> out;
  appendAttributes(*description, out);
  for (const auto& media : description->media) appendAttributes(media, out);
  return out;
}

}  // namespace rtc

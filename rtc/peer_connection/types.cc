#include "rtc/peer_connection/types.h"

namespace rtc {
namespace {

CandidateInfo describe(const ice::Candidate& c) {
  return CandidateInfo{std::string(ice::toString(c.type)), c.transport, c.address, c.port, {}};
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
  return "new";
}

CandidatePair describePair(const ice::SelectedPair& pair) {
  CandidatePair out{describe(pair.local), describe(pair.remote)};
  out.local.relayProtocol = pair.localRelayProtocol;
  return out;
}

}  // namespace rtc

// The offer/answer state machine of one data session, without renegotiation. Each
// description is checked against the signaling state first and applied after: between the
// two the connection makes its ICE agent, so a description that fails leaves no trace.
// Network thread only, except signalingState() and localDescription().
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/result.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/peer_connection/types.h"
#include "rtc/sdp/data_session.h"
#include "rtc/sdp/session_description.h"

namespace rtc {

class Negotiation {
 public:
  // A description that passed its checks, not yet applied.
  struct Checked {
    SdpType type = SdpType::kOffer;
    sdp::SessionDescription description;
    sdp::RemoteTransport transport;
  };

  // What this side announces; `sessionId` stays for every description it makes.
  Negotiation(sdp::LocalTransport local, uint64_t sessionId);

  base::Result<SessionDescription> createOffer();
  base::Result<SessionDescription> createAnswer();

  base::Result<Checked> checkLocal(const SessionDescription& description) const;
  void applyLocal(Checked local);
  base::Result<Checked> checkRemote(const SessionDescription& description) const;
  void applyRemote(Checked remote);

  // A trickled candidate must name the remote data section (by mid, else by index).
  base::Error checkCandidateSection(const IceCandidateInit& candidate) const;
  // The section local candidates belong to: the offer's "0", or the answered section.
  std::pair<std::string, uint16_t> localSection() const;

  // Stable with both descriptions: the DTLS role they agree on.
  std::optional<dtls::Role> dtlsRole() const;
  const std::optional<sdp::RemoteTransport>& remote() const { return remote_; }

  void close() { setSignaling(SignalingState::kClosed); }

  // Any thread.
  SignalingState signalingState() const { return signalingPublic_.load(); }
  // The local description with the candidates gathered so far.
  std::optional<SessionDescription> localDescription() const;
  void addLocalCandidate(std::string candidate);
  void gatheringComplete();

 private:
  void setSignaling(SignalingState state);

  const sdp::LocalTransport localTransport_;
  const uint64_t sessionId_;
  uint64_t version_ = 0;
  SignalingState signaling_ = SignalingState::kStable;
  std::optional<sdp::SessionDescription> remoteDescription_;
  std::optional<sdp::RemoteTransport> local_, remote_;
  SdpType localType_ = SdpType::kOffer;
  sdp::SetupRole localSetup_ = sdp::SetupRole::kActPass;

  std::atomic<SignalingState> signalingPublic_{SignalingState::kStable};
  mutable std::mutex snapshotMu_;
  std::optional<sdp::SessionDescription> localSnapshot_;
  SdpType localSnapshotType_ = SdpType::kOffer;
  std::vector<std::string> localCandidates_;
  bool gatheringComplete_ = false;
};

}  // namespace rtc

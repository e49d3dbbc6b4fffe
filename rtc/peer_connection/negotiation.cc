/*
 * Drives offer/answer for one session: create calls build descriptions from the fixed local
 * transport, check calls validate a description against the signaling state without changing
 * anything, and apply calls commit it. The applied local and remote transports settle the DTLS
 * role once signaling is stable. A mutex-guarded copy of the local description collects gathered
 * candidates for readers on other threads, apart from the state that only the network thread
 * touches.
 */
#include "rtc/peer_connection/negotiation.h"

namespace rtc {

namespace {

base::Error renegotiation() {
  return base::Error::make("renegotiation is not supported");
}

}  // namespace

Negotiation::Negotiation(sdp::LocalTransport local, uint64_t sessionId)
    : localTransport_(std::move(local)), sessionId_(sessionId) {}

base::Result<SessionDescription> Negotiation::createOffer() {
  // An offer is refused once a remote description exists or while a remote offer awaits its
  // answer; a repeated offer in have-local-offer is allowed.
  if (remote_ || signaling_ == SignalingState::kHaveRemoteOffer) return renegotiation();
  // The version rises before use, so the first description carries 1, the next 2.
  auto offer = sdp::createOffer(localTransport_, {sessionId_, ++version_});
  return SessionDescription{SdpType::kOffer, sdp::serialize(offer)};
}

base::Result<SessionDescription> Negotiation::createAnswer() {
  if (signaling_ != SignalingState::kHaveRemoteOffer) {
    return base::Error::make("an answer needs a remote offer");
  }
  // Reached only in have-remote-offer, which applyRemote enters together with setting
  // remoteDescription_.
  auto answer = sdp::createAnswer(*remoteDescription_, localTransport_, {sessionId_, ++version_});
  if (!answer.ok()) return answer.error();
  return SessionDescription{SdpType::kAnswer, sdp::serialize(*answer)};
}

base::Result<Negotiation::Checked> Negotiation::checkLocal(const SessionDescription& d) const {
  auto parsed = sdp::parse(d.sdp);
  if (!parsed.ok()) return base::Error::wrap("invalid local description", parsed.error());
  // Our ufrag, password and first fingerprint must match what this connection announces, so an
  // edited description or one from elsewhere is rejected.
  auto mine = sdp::readRemoteTransport(*parsed);  // the same reading serves our own
  if (!mine.ok()) return base::Error::wrap("invalid local description", mine.error());
  if (mine->iceUfrag != localTransport_.iceUfrag || mine->icePwd != localTransport_.icePwd ||
      mine->fingerprints.front() != localTransport_.fingerprint) {
    return base::Error::make("local description was not made by this connection");
  }
  if (d.type == SdpType::kOffer) {
    // A local offer needs stable signaling and no remote description; a local answer needs a
    // pending remote offer.
    if (signaling_ != SignalingState::kStable || remote_) return renegotiation();
  } else if (signaling_ != SignalingState::kHaveRemoteOffer) {
    return base::Error::make("an answer needs a remote offer");
  }
  return Checked{d.type, std::move(*parsed), std::move(*mine)};
}

void Negotiation::applyLocal(Checked local) {
  if (local.type == SdpType::kOffer) {
    setSignaling(SignalingState::kHaveLocalOffer);
  } else {
    setSignaling(SignalingState::kStable);
    // Kept only for answers, since dtlsRole reads it only when the local description is an answer.
    localSetup_ = local.transport.setup;
  }
  local_ = std::move(local.transport);
  localType_ = local.type;
  // Only the snapshot fields need the lock: localDescription reads them from any thread.
  std::lock_guard lock(snapshotMu_);
  localSnapshot_ = std::move(local.description);
  localSnapshotType_ = local.type;
}

base::Result<Negotiation::Checked> Negotiation::checkRemote(const SessionDescription& d) const {
  // A remote offer is refused after any local description, not just outside stable.
  if (d.type == SdpType::kOffer && (signaling_ != SignalingState::kStable || local_ || remote_)) {
    return renegotiation();
  }
  if (d.type == SdpType::kAnswer && signaling_ != SignalingState::kHaveLocalOffer) {
    return base::Error::make("an answer needs a local offer");
  }
  auto parsed = sdp::parse(d.sdp);
  if (!parsed.ok()) return base::Error::wrap("invalid remote description", parsed.error());
  auto remote = sdp::readRemoteTransport(*parsed);
  if (!remote.ok()) return base::Error::wrap("invalid remote description", remote.error());
  // An answer must settle the role, so actpass or holdconn there is refused.
  if (d.type == SdpType::kAnswer && remote->setup != sdp::SetupRole::kActive &&
      remote->setup != sdp::SetupRole::kPassive) {
    return base::Error::make("invalid remote description: answer must be active or passive");
  }
  if (d.type == SdpType::kOffer && remote->setup == sdp::SetupRole::kHoldConn) {
    return base::Error::make("invalid remote description: offer holds the connection");
  }
  return Checked{d.type, std::move(*parsed), std::move(*remote)};
}

void Negotiation::applyRemote(Checked remote) {
  remote_ = std::move(remote.transport);
  remoteDescription_ = std::move(remote.description);
  // A remote answer completes the exchange and returns to stable.
  setSignaling(remote.type == SdpType::kOffer ? SignalingState::kHaveRemoteOffer
                                              : SignalingState::kStable);
}

base::Error Negotiation::checkCandidateSection(const IceCandidateInit& init) const {
  if (!remote_) return base::Error::make("remote description is not set");
  // Some stacks (pion) send an empty sdpMid beside the m-line index: no mid at all.
  if (init.sdpMid && !init.sdpMid->empty()) {
    if (*init.sdpMid != remote_->mid) return base::Error::make("unknown sdpMid");
  } else if (init.sdpMLineIndex && *init.sdpMLineIndex != remote_->mLineIndex) {
    return base::Error::make("unknown sdpMLineIndex");
  }
  return {};
}

std::pair<std::string, uint16_t> Negotiation::localSection() const {
  if (local_) return {local_->mid, static_cast<uint16_t>(local_->mLineIndex)};
  // Before any local description, candidates are placed under mid "0", index 0.
  return {"0", 0};
}

std::optional<dtls::Role> Negotiation::dtlsRole() const {
  if (signaling_ != SignalingState::kStable || !local_ || !remote_) return std::nullopt;
  // As answerer we are client when we answered active; as offerer we are client when the remote
  // answered passive. Everything else makes this side the server.
  bool client = localType_ == SdpType::kAnswer ? localSetup_ == sdp::SetupRole::kActive
                                               : remote_->setup == sdp::SetupRole::kPassive;
  return client ? dtls::Role::kClient : dtls::Role::kServer;
}

std::optional<SessionDescription> Negotiation::localDescription() const {
  std::lock_guard lock(snapshotMu_);
  if (!localSnapshot_) return std::nullopt;
  sdp::SessionDescription d = *localSnapshot_;
  size_t index = 0;
  // The last data-channel section with a non-zero port wins; with none, section 0 gets the
  // candidates.
  for (size_t i = 0; i < d.media.size(); ++i) {
    if (sdp::isDataChannelSection(d.media[i]) && d.media[i].port != 0) index = i;
  }
  sdp::addCandidates(d, index, localCandidates_, gatheringComplete_);
  return SessionDescription{localSnapshotType_, sdp::serialize(d)};
}

void Negotiation::addLocalCandidate(std::string candidate) {
  std::lock_guard lock(snapshotMu_);
  localCandidates_.push_back(std::move(candidate));
}

void Negotiation::gatheringComplete() {
  std::lock_guard lock(snapshotMu_);
  gatheringComplete_ = true;
}

void Negotiation::setSignaling(SignalingState state) {
  // The atomic copy lets signalingState() answer from any thread.
  signaling_ = state;
  signalingPublic_ = state;
}

}  // namespace rtc

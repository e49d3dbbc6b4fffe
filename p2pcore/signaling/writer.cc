// Writing to the signaling socket: one frame at a time, the offer before the local candidates.
#include <chrono>
#include <string_view>

#include "p2pcore/signaling/channel.h"

namespace p2pcore {

SignalingChannel::SignalingChannel(std::shared_ptr<SignalingSocket> socket,
                                   std::shared_ptr<PeerConnection> peer, SessionState& state,
                                   TransportPolicy dataPathPolicy, std::string protocolVersion)
    : socket_(std::move(socket)),
      peer_(std::move(peer)),
      state_(state),
      dataPathPolicy_(std::move(dataPathPolicy)),
      protocolVersion_(std::move(protocolVersion)) {}

base::Error SignalingChannel::write(const base::ContextPtr& writeCtx, const SignalFrame& frame) {
  const std::string message = encodeSignalFrame(frame);
  base::Error err;
  {
    std::lock_guard lock(writeMu_);
    err = socket_->writeText(writeCtx, message);
  }
  // The socket's own error may describe the connection; callers only need to know it failed.
  if (err) return base::Error::make("signaling write failed");
  return {};
}

base::Error SignalingChannel::sendOfferAndCandidates(const base::ContextPtr& writeCtx,
                                                     const std::string& sdp) {
  // Held throughout, so a candidate gathered meanwhile waits and goes out after the queue.
  std::lock_guard lock(candidateMu_);
  const Snapshot snap = state_.snapshot();
  SignalFrame offer;
  offer.type = kSignalOffer;
  offer.sdp = sdp;
  offer.transportPolicy = snap.transportPolicy;
  offer.profile = snap.profile;
  offer.dataPathPolicy = dataPathPolicy_;
  offer.protocolVersion = protocolVersion_;
  if (base::Error e = write(writeCtx, offer)) return e;
  offerSent_ = true;
  for (const IceCandidate& c : queuedLocalCandidates_) {
    SignalFrame frame;
    frame.type = kSignalCandidate;
    frame.candidate = c;
    if (base::Error e = write(writeCtx, frame)) return e;
  }
  queuedLocalCandidates_.clear();
  return {};
}

base::Error SignalingChannel::sendLocalCandidate(const base::ContextPtr& writeCtx,
                                                 IceCandidate candidate) {
  std::lock_guard lock(candidateMu_);
  if (!offerSent_) {
    queuedLocalCandidates_.push_back(std::move(candidate));
    return {};
  }
  SignalFrame frame;
  frame.type = kSignalCandidate;
  frame.candidate = std::move(candidate);
  return write(writeCtx, frame);
}

void SignalingChannel::tryWriteClose() {
  if (!socket_) return;
  static constexpr std::string_view kCloseFrame = R"({"type":"close"})";
  // Never wait behind a stalled write: the notice is best effort.
  std::unique_lock lock(writeMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The session's own context is cancelled by now, so the write gets a fresh bound.
  auto [writeCtx, cancelWrite] =
      base::Context::withTimeout(base::Context::background(), std::chrono::seconds(1));
  (void)socket_->writeText(writeCtx, kCloseFrame);
  cancelWrite();
}

void SignalingChannel::close() {
  if (socket_) (void)socket_->close(1000, "P2P session closed");
}

}  // namespace p2pcore

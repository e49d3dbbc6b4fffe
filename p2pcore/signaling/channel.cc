/*
 * Carries the session's signaling traffic. writeSignal puts encoded frames on the socket one
 * writer at a time under writeMu_, and sendOfferAndCandidates sends the offer followed by the
 * local candidates queued before it, under candidateMu_. readSignals reads messages in a loop,
 * decodes each one and dispatches it through handleSignal. It shuts the session down on the first
 * bad frame, on a frame that ends the session, or when the socket ends unexpectedly. Remote
 * candidates that arrive before the answer are queued within bounds; handleAnswer checks the
 * answer's candidates against the transport policy, applies the answer, then drains that queue
 * through addRemoteCandidate, which checks each candidate against the policy as well.
 */
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/session/path.h"
#include "p2pcore/session/session.h"
#include "p2pcore/signaling/candidate_policy.h"

namespace p2pcore {
namespace {

// Bounds on what the remote side may make us hold before the answer.
constexpr size_t kMaxQueuedRemoteCandidates = 64;
// Bound on the queued candidates' total text, checked alongside the count of 64.
constexpr size_t kMaxQueuedRemoteCandidateBytes = 65536;
constexpr size_t kMaxRemoteCandidate = 2048;
constexpr size_t kMaxAnswerSdp = 65536;

// Every rejection of a remote frame carries the protocol-violation code with a short cause.
base::Error violation(std::string text) {
  return makeError(kSdkProtocolViolation, std::move(text));
}

}  // namespace

base::Error Session::writeSignal(const base::ContextPtr& writeCtx, const SignalFrame& frame) {
  const std::string message = encodeSignalFrame(frame);
  base::Error err;
  {
    // Only one writer at a time may use the socket, so messages never interleave; encoding stays
    // outside the lock.
    std::lock_guard lock(writeMu_);
    err = socket_->writeText(writeCtx, message);
  }
  // The socket's own error may describe the connection; callers only need to know it failed.
  if (err) return base::Error::make("signaling write failed");
  return {};
}

base::Error Session::sendOfferAndCandidates(const base::ContextPtr& writeCtx,
                                            const std::string& sdp) {
  // Held throughout, so a candidate gathered meanwhile waits and goes out after the queue.
  std::lock_guard lock(candidateMu_);
  const p2pcore::Snapshot snap = snapshot();
  SignalFrame offer;
  offer.type = kSignalOffer;
  offer.sdp = sdp;
  offer.transportPolicy = snap.transportPolicy;
  offer.profile = snap.profile;
  offer.dataPathPolicy = dataPathPolicy_;
  offer.protocolVersion = protocolVersion_;
  if (base::Error e = writeSignal(writeCtx, offer)) return e;
  // Set only once the offer write succeeded; a failed write returns with the flag still false and
  // the queue untouched.
  offerSent_ = true;
  for (const IceCandidate& c : queuedLocalCandidate_) {
    SignalFrame frame;
    frame.type = kSignalCandidate;
    frame.candidate = c;
    if (base::Error e = writeSignal(writeCtx, frame)) return e;
  }
  // Cleared only after every queued candidate was written; a failed write returns early above.
  queuedLocalCandidate_.clear();
  return {};
}

void Session::readSignals() {
  for (;;) {
    base::Result<std::string> message = socket_->read(ctx_);
    // Any read failure ends the loop, whether the socket closed or the session's context was
    // cancelled; the check after the loop tells the two apart.
    if (!message.ok()) break;
    base::Result<SignalFrame> frame = decodeSignalFrame(*message);
    if (!frame.ok()) {
      // A message that does not decode is a protocol violation and fails the session.
      shutdown(violation("invalid signaling frame"), ConnectionState::kFailed, false);
      return;
    }
    if (base::Error e = handleSignal(*frame)) {
      // A remote close frame ends the session as closed; any other error from a frame leaves it
      // failed.
      const bool closed = errorCode(e) == kSdkConnectionClosed;
      shutdown(e, closed ? ConnectionState::kClosed : ConnectionState::kFailed, false);
      return;
    }
  }
  // Our own shutdown ends the read too; that is no failure.
  if (ctx_->done()) return;
  shutdown(makeError(kSdkSignalingFailed, "signaling connection closed"), ConnectionState::kFailed,
           false);
}

base::Error Session::handleSignal(const SignalFrame& frame) {
  if (frame.type == kSignalPath) {
    OptionalPair pair = reportedPair(frame.path, frame.localCandidateType,
                                     frame.remoteCandidateType, frame.protocol);
    // A reported pair that is neither a valid direct pair nor a valid relay pair is stored as no
    // pair, so a bad path report clears agentPair rather than ending the session.
    if (!validDirectPair(pair) && !validRelayPair(pair)) pair.reset();
    update([&](p2pcore::Snapshot& s) { s.agentPair = pair; }, {});
    return {};
  }
  if (frame.type == kSignalClose) return makeError(kSdkConnectionClosed, "remote closed session");
  if (frame.type == kSignalError) {
    // Only a code that passes validRemoteErrorCode becomes the session's error; any other code is
    // a protocol violation.
    if (validRemoteErrorCode(frame.code)) return makeError(frame.code);
    return violation("remote error code is invalid");
  }
  if (frame.type == kSignalAnswer) return handleAnswer(frame);
  if (frame.type == kSignalCandidate) return handleRemoteCandidate(frame);
  // Any other type, an incoming offer included, is a violation.
  return violation("unknown signaling frame type");
}

base::Error Session::handleAnswer(const SignalFrame& frame) {
  // An empty, oversized (over 65536 bytes) or second answer is refused before anything is parsed.
  if (frame.sdp.empty() || frame.sdp.size() > kMaxAnswerSdp || answerSet_.load()) {
    return violation("invalid or repeated answer");
  }
  // Every candidate in the answer must satisfy the policy before the peer connection sees the
  // description; the policy error is kept as the cause.
  if (base::Error e = validateSdpCandidatePolicy(frame.sdp, snapshot().transportPolicy)) {
    return makeError(kSdkProtocolViolation, e);
  }
  // A truthy result from setRemoteAnswer counts as failure.
  if (peer_->setRemoteAnswer(frame.sdp)) return violation("invalid remote answer");
  // Set once the answer is applied; later candidate frames go straight to addRemoteCandidate
  // instead of the queue.
  answerSet_.store(true);
  // Queued candidates are applied in arrival order, and the first one that fails ends the drain
  // with its error.
  for (const IceCandidate& c : queuedRemoteCandidate_) {
    if (base::Error e = addRemoteCandidate(c.candidate, c.sdpMid, c.sdpMLineIndex)) return e;
  }
  queuedRemoteCandidate_.clear();
  remoteCandidateBytes_ = 0;
  return {};
}

base::Error Session::handleRemoteCandidate(const SignalFrame& frame) {
  if (!frame.candidate || frame.candidate->candidate.empty() ||
      frame.candidate->candidate.size() > kMaxRemoteCandidate) {
    return violation("invalid ICE candidate");
  }
  const IceCandidate& c = *frame.candidate;
  if (answerSet_.load()) return addRemoteCandidate(c.candidate, c.sdpMid, c.sdpMLineIndex);
  // Both bounds apply: candidates of 2048 bytes fill the 65536-byte budget at 32, so the 33rd is
  // refused even though fewer than 64 are queued.
  if (queuedRemoteCandidate_.size() < kMaxQueuedRemoteCandidates &&
      remoteCandidateBytes_ + c.candidate.size() <= kMaxQueuedRemoteCandidateBytes) {
    queuedRemoteCandidate_.push_back(c);
    remoteCandidateBytes_ += c.candidate.size();
    return {};
  }
  return violation("too many queued ICE candidates");
}

base::Error Session::addRemoteCandidate(const std::string& candidate,
                                        const std::optional<std::string>& sdpMid,
                                        std::optional<uint16_t> sdpMLineIndex) {
  if (base::Error e = validateRemoteCandidatePolicy(candidate, snapshot().transportPolicy)) {
    return makeError(kSdkProtocolViolation, e);
  }
  // A truthy result from the peer connection means it rejected the candidate.
  if (peer_->addRemoteCandidate(candidate, sdpMid, sdpMLineIndex)) {
    return violation("invalid remote ICE candidate");
  }
  return {};
}

}  // namespace p2pcore

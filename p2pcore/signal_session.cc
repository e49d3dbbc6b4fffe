/*
 * Carries the session's signaling. Writes go through writeMu, and the offer is sent together with
 * the local candidates queued behind it. The reader loop decodes and dispatches frames until the
 * first error, which shuts the session down. Remote candidates that arrive before the answer are
 * queued within fixed bounds and applied once the answer is set. Each remote candidate, whether it
 * comes inside the answer SDP or in its own frame, is checked against the transport policy before
 * it reaches the peer connection.
 */
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/path.h"
#include "p2pcore/session.h"
#include "p2pcore/signal_policy.h"

namespace p2pcore {
namespace {

// Bounds on what the remote side may make us hold before the answer.
constexpr size_t kMaxQueuedRemoteCandidates = 64;
// Both bounds apply together. At the largest candidate size of 2048 bytes, only 32 candidates fit
// into 65536 bytes, below the count bound of 64.
constexpr size_t kMaxQueuedRemoteCandidateBytes = 65536;
constexpr size_t kMaxRemoteCandidate = 2048;
constexpr size_t kMaxAnswerSDP = 65536;

base::Error violation(std::string text) {
  return makeError(SDK_PROTOCOL_VIOLATION, std::move(text));
}

}  // namespace

base::Error Session::writeSignal(const base::ContextPtr& writeCtx, const signalFrame& frame) {
  const std::string message = encodeSignalFrame(frame);
  base::Error err;
  {
    // Serialises writers so that two frames never interleave on the socket. tryWriteClose only
    // try-locks this same mutex.
    std::lock_guard lock(writeMu);
    err = socket->writeText(writeCtx, message);
  }
  // The socket's own error may describe the connection; callers only need to know it failed.
  if (err) return base::Error::make("signaling write failed");
  return {};
}

base::Error Session::sendOfferAndCandidates(const base::ContextPtr& writeCtx,
                                            const std::string& sdp) {
  // Held throughout, so a candidate gathered meanwhile waits and goes out after the queue.
  std::lock_guard lock(candidateMu);
  const p2pcore::Snapshot snap = Snapshot();
  signalFrame offer;
  offer.Type = kSignalOffer;
  offer.SDP = sdp;
  offer.TransportPolicy = snap.TransportPolicy;
  offer.Profile = snap.Profile;
  offer.DataPathPolicy = dataPathPolicy;
  offer.ProtocolVersion = protocolVersion;
  if (base::Error e = writeSignal(writeCtx, offer)) return e;
  // Set while candidateMu is still held, before the queue is flushed. On a failed write the
  // function returns early and the queue is not cleared.
  offerSent = true;
  for (const iceCandidate& c : queuedLocalCandidate) {
    signalFrame frame;
    frame.Type = kSignalCandidate;
    frame.Candidate = c;
    if (base::Error e = writeSignal(writeCtx, frame)) return e;
  }
  queuedLocalCandidate.clear();
  return {};
}

void Session::readSignals() {
  for (;;) {
    // Blocks on the session's context, so cancelling that context in shutdown ends the read.
    base::Result<std::string> message = socket->read(ctx);
    if (!message.ok()) break;
    base::Result<signalFrame> frame = decodeSignalFrame(*message);
    if (!frame.ok()) {
      // A frame that cannot be decoded ends the session as FAILED, without sending a close frame
      // to the remote side.
      shutdown(violation("invalid signaling frame"), ConnectionState::FAILED, false);
      return;
    }
    if (base::Error e = handleSignal(*frame)) {
      // Only the remote side's close maps to CLOSED; every other error from a frame gives FAILED.
      const bool closed = ErrorCode(e) == SDK_CONNECTION_CLOSED;
      shutdown(e, closed ? ConnectionState::CLOSED : ConnectionState::FAILED, false);
      return;
    }
  }
  // Our own shutdown ends the read too; that is no failure.
  if (ctx->done()) return;
  shutdown(makeError(SDK_SIGNALING_FAILED, "signaling connection closed"), ConnectionState::FAILED,
           false);
}

base::Error Session::handleSignal(const signalFrame& frame) {
  if (frame.Type == kSignalPath) {
    OptionalPair pair = CandidatePair{frame.Path, frame.LocalCandidateType,
                                      frame.RemoteCandidateType, frame.Protocol};
    // A pair that is neither a valid direct pair nor a valid relay pair clears the agent pair.
    // update() then derives the path again from whatever pairs remain.
    if (!validDirectPair(pair) && !validRelayPair(pair)) pair.reset();
    update([&](p2pcore::Snapshot& s) { s.AgentPair = pair; }, {});
    return {};
  }
  if (frame.Type == kSignalClose) return makeError(SDK_CONNECTION_CLOSED, "remote closed session");
  if (frame.Type == kSignalError) {
    // Only a code accepted by validRemoteErrorCode is passed on as the session's error; any other
    // code is a protocol violation.
    if (validRemoteErrorCode(frame.Code)) return makeError(frame.Code);
    return violation("remote error code is invalid");
  }
  if (frame.Type == kSignalAnswer) return handleAnswer(frame);
  if (frame.Type == kSignalCandidate) return handleRemoteCandidate(frame);
  return violation("unknown signaling frame type");
}

base::Error Session::handleAnswer(const signalFrame& frame) {
  // The answer is accepted once. An empty answer, one larger than kMaxAnswerSDP, or a second
  // answer is a violation.
  if (frame.SDP.empty() || frame.SDP.size() > kMaxAnswerSDP || answerSet.load()) {
    return violation("invalid or repeated answer");
  }
  // The whole SDP is checked before it is applied, so one candidate in it that the policy forbids
  // rejects the entire answer.
  if (base::Error e = validateSDPCandidatePolicy(*peer, frame.SDP, Snapshot().TransportPolicy)) {
    return makeError(SDK_PROTOCOL_VIOLATION, e);
  }
  if (peer->setRemoteAnswer(frame.SDP)) return violation("invalid remote answer");
  answerSet.store(true);
  // Queued candidates are applied in arrival order. The first failure returns at once, leaving the
  // queue uncleared, and the caller then ends the session.
  for (const iceCandidate& c : queuedRemoteCandidate) {
    if (base::Error e = addRemoteCandidate(c.Candidate, c.SDPMid, c.SDPMLineIndex)) return e;
  }
  queuedRemoteCandidate.clear();
  remoteCandidateBytes = 0;
  return {};
}

base::Error Session::handleRemoteCandidate(const signalFrame& frame) {
  // The candidate must be present, non-empty and no longer than kMaxRemoteCandidate.
  if (!frame.Candidate || frame.Candidate->Candidate.empty() ||
      frame.Candidate->Candidate.size() > kMaxRemoteCandidate) {
    return violation("invalid ICE candidate");
  }
  const iceCandidate& c = *frame.Candidate;
  if (answerSet.load()) return addRemoteCandidate(c.Candidate, c.SDPMid, c.SDPMLineIndex);
  // A candidate is queued only if both the count bound and the byte total still hold with it
  // added. For example, with 65000 bytes already queued, a 600-byte candidate is refused.
  if (queuedRemoteCandidate.size() < kMaxQueuedRemoteCandidates &&
      remoteCandidateBytes + c.Candidate.size() <= kMaxQueuedRemoteCandidateBytes) {
    queuedRemoteCandidate.push_back(c);
    remoteCandidateBytes += c.Candidate.size();
    return {};
  }
  return violation("too many queued ICE candidates");
}

base::Error Session::addRemoteCandidate(const std::string& candidate,
                                        const std::optional<std::string>& sdpMid,
                                        std::optional<uint16_t> sdpMLineIndex) {
  // The policy is checked here for every candidate, including those drained from the queue after
  // the answer.
  if (base::Error e = validateRemoteCandidatePolicy(*peer, candidate, Snapshot().TransportPolicy)) {
    return makeError(SDK_PROTOCOL_VIOLATION, e);
  }
  if (peer->addRemoteCandidate(candidate, sdpMid, sdpMLineIndex)) {
    return violation("invalid remote ICE candidate");
  }
  return {};
}

}  // namespace p2pcore

// Reading the signaling socket: the answer, remote candidates, path reports, errors and close.
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/session/path.h"
#include "p2pcore/signaling/candidate_policy.h"
#include "p2pcore/signaling/channel.h"

namespace p2pcore {
namespace {

// Bounds on what the remote side may make us hold before the answer.
constexpr size_t kMaxQueuedRemoteCandidates = 64;
// Bound on the queued candidates' total text: with each candidate capped at 2048 bytes, 32
// full-size candidates reach it before the count bound of 64 does.
constexpr size_t kMaxQueuedRemoteCandidateBytes = 65536;
constexpr size_t kMaxRemoteCandidate = 2048;
// Answers larger than this are refused before parsing.
constexpr size_t kMaxAnswerSdp = 65536;
// Remote candidates one session hands to the peer connection, those in the answer
// included; later ones are checked against the policy, then ignored.
constexpr size_t kMaxRemoteCandidates = 100;

base::Error violation(std::string text) {
  return makeError(kSdkProtocolViolation, std::move(text));
}

}  // namespace

// Returns how the session should end instead of shutting it down, leaving the caller to apply the
// ending.
std::optional<SignalingChannel::Ending> SignalingChannel::readUntilEnd(
    const base::ContextPtr& ctx) {
  for (;;) {
    base::Result<std::string> message = socket_->read(ctx);
    // A failed read leaves the loop; whether it came from our own cancellation is decided after
    // the loop.
    if (!message.ok()) break;
    base::Result<SignalFrame> frame = decodeSignalFrame(*message);
    if (!frame.ok()) {
      return Ending{violation("invalid signaling frame"), ConnectionState::kFailed};
    }
    if (base::Error e = handleFrame(*frame)) {
      const bool closed = errorCode(e) == kSdkConnectionClosed;
      // A remote close frame gives kClosed; every other frame error gives kFailed.
      return Ending{e, closed ? ConnectionState::kClosed : ConnectionState::kFailed};
    }
  }
  // Our own shutdown ends the read too; that is no failure.
  if (ctx->done()) return std::nullopt;
  // The socket ended while the session still needed it, which counts as a signaling failure.
  return Ending{makeError(kSdkSignalingFailed, "signaling connection closed"),
                ConnectionState::kFailed};
}

base::Error SignalingChannel::handleFrame(const SignalFrame& frame) {
  if (frame.type == kSignalPath) {
    OptionalPair pair = reportedPair(frame.path, frame.localCandidateType,
                                     frame.remoteCandidateType, frame.protocol);
    if (!validDirectPair(pair) && !validRelayPair(pair)) pair.reset();
    // An unusable path report clears agentPair instead of failing the session.
    state_.update([&](Snapshot& s) { s.agentPair = pair; }, {});
    return {};
  }
  if (frame.type == kSignalClose) return makeError(kSdkConnectionClosed, "remote closed session");
  if (frame.type == kSignalError) {
    if (validRemoteErrorCode(frame.code)) return makeError(frame.code);
    return violation("remote error code is invalid");
  }
  if (frame.type == kSignalAnswer) return handleAnswer(frame);
  if (frame.type == kSignalCandidate) return handleRemoteCandidate(frame);
  return violation("unknown signaling frame type");
}

base::Error SignalingChannel::handleAnswer(const SignalFrame& frame) {
  // Refused before any parsing: an empty answer, one over 65536 bytes, or a second answer.
  if (frame.sdp.empty() || frame.sdp.size() > kMaxAnswerSdp || answerSet_.load()) {
    return violation("invalid or repeated answer");
  }
  if (base::Error e = validateSdpCandidatePolicy(frame.sdp, state_.snapshot().transportPolicy)) {
    return makeError(kSdkProtocolViolation, e);
  }
  if (peer_->setRemoteAnswer(frame.sdp)) return violation("invalid remote answer");
  // The answer's own candidates count against kMaxRemoteCandidates before any queued candidate is
  // applied; sdpCandidateCount gives zero if it cannot parse the description.
  appliedRemoteCandidates_ += sdpCandidateCount(frame.sdp);
  answerSet_.store(true);
  // Drained in arrival order through addRemoteCandidate, so each queued candidate meets both the
  // policy check and the cap.
  for (const IceCandidate& c : queuedRemoteCandidates_) {
    if (base::Error e = addRemoteCandidate(c.candidate, c.sdpMid, c.sdpMLineIndex)) return e;
  }
  queuedRemoteCandidates_.clear();
  remoteCandidateBytes_ = 0;
  return {};
}

base::Error SignalingChannel::handleRemoteCandidate(const SignalFrame& frame) {
  if (!frame.candidate || frame.candidate->candidate.empty() ||
      frame.candidate->candidate.size() > kMaxRemoteCandidate) {
    return violation("invalid ICE candidate");
  }
  const IceCandidate& c = *frame.candidate;
  if (answerSet_.load()) return addRemoteCandidate(c.candidate, c.sdpMid, c.sdpMLineIndex);
  // Example: with 2048-byte candidates, the 33rd is refused because the byte budget is full, even
  // though fewer than 64 are queued.
  if (queuedRemoteCandidates_.size() < kMaxQueuedRemoteCandidates &&
      remoteCandidateBytes_ + c.candidate.size() <= kMaxQueuedRemoteCandidateBytes) {
    queuedRemoteCandidates_.push_back(c);
    remoteCandidateBytes_ += c.candidate.size();
    return {};
  }
  return violation("too many queued ICE candidates");
}

base::Error SignalingChannel::addRemoteCandidate(const std::string& candidate,
                                                 const std::optional<std::string>& sdpMid,
                                                 std::optional<uint16_t> sdpMLineIndex) {
  // The policy is checked first, so a candidate the policy refuses still ends the session even
  // after the cap is reached.
  if (base::Error e = validateRemoteCandidatePolicy(candidate, state_.snapshot().transportPolicy)) {
    return makeError(kSdkProtocolViolation, e);
  }
  // fetch_add returns the count before this candidate. With 98 from the answer, the next two see
  // 98 and 99 and are applied; the third sees 100 and is dropped with success, so the session goes
  // on while the counter keeps growing.
  if (appliedRemoteCandidates_.fetch_add(1) >= kMaxRemoteCandidates) return {};
  if (peer_->addRemoteCandidate(candidate, sdpMid, sdpMLineIndex)) {
    return violation("invalid remote ICE candidate");
  }
  return {};
}

}  // namespace p2pcore

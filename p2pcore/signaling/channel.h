// A session's signaling channel: one writer at a time on the socket, the local candidates held
// back until the offer is out, and the reader that applies the device's frames, holding remote
// candidates back until the answer is applied.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2pcore/platform/interfaces.h"
#include "p2pcore/session/state.h"
#include "p2pcore/signaling/frames.h"
#include "p2pcore/types.h"

namespace p2pcore {

class SignalingChannel {
 public:
  // `socket` and `peer` may be null while establishment has not made them; `state` outlives
  // the channel.
  SignalingChannel(std::shared_ptr<SignalingSocket> socket, std::shared_ptr<PeerConnection> peer,
                   SessionState& state, TransportPolicy dataPathPolicy,
                   std::string protocolVersion);
  SignalingChannel(const SignalingChannel&) = delete;
  SignalingChannel& operator=(const SignalingChannel&) = delete;

  // Sends one frame as one text message, one writer at a time.
  base::Error write(const base::ContextPtr& writeCtx, const SignalFrame& frame);
  // The offer first, then the local candidates gathered before it, in order.
  base::Error sendOfferAndCandidates(const base::ContextPtr& writeCtx, const std::string& sdp);
  // A local candidate gathered by the stack: held back until the offer is out, sent at once
  // after it. An error when the send failed.
  base::Error sendLocalCandidate(const base::ContextPtr& writeCtx, IceCandidate candidate);
  // Best effort "close" frame, skipped when another write holds the socket.
  void tryWriteClose();
  // Closes the socket as a normal end of the session.
  void close();

  // How reading ended the session: the error and the final state.
  struct Ending {
    base::Error err;
    ConnectionState state;
  };
  // Reads and applies frames until the socket ends or a frame ends the session; none when the
  // read ended because `ctx` did (the session's own shutdown).
  std::optional<Ending> readUntilEnd(const base::ContextPtr& ctx);
  // Applies one incoming frame; an error ends the session.
  base::Error handleFrame(const SignalFrame& frame);
  // Checks one remote candidate against the policy and hands it to the peer connection,
  // unless the session has handed over as many as it keeps.
  base::Error addRemoteCandidate(const std::string& candidate,
                                 const std::optional<std::string>& sdpMid,
                                 std::optional<uint16_t> sdpMLineIndex);
  // Whether the device's answer has been applied.
  bool answerSet() const { return answerSet_.load(); }

 private:
  friend struct SessionTestAccess;

  base::Error handleAnswer(const SignalFrame& frame);
  base::Error handleRemoteCandidate(const SignalFrame& frame);

  const std::shared_ptr<SignalingSocket> socket_;
  const std::shared_ptr<PeerConnection> peer_;
  SessionState& state_;
  const TransportPolicy dataPathPolicy_;
  const std::string protocolVersion_;
  std::mutex writeMu_;
  std::mutex candidateMu_;
  bool offerSent_ = false;                           // candidateMu_
  std::vector<IceCandidate> queuedLocalCandidates_;  // candidateMu_
  // Remote candidates that came before the answer; only the reader touches them.
  std::vector<IceCandidate> queuedRemoteCandidates_;
  size_t remoteCandidateBytes_ = 0;
  // Remote candidates handed to the peer connection so far, the answer's included.
  std::atomic<size_t> appliedRemoteCandidates_{0};
  std::atomic<bool> answerSet_{false};
};

}  // namespace p2pcore

// One peer-to-peer session: its transports, its observable state, its event stream and its
// one-time teardown. State changes only through update(); teardown only through shutdown().
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2pcore/config.h"
#include "p2pcore/platform/interfaces.h"
#include "p2pcore/signaling/frames.h"
#include "p2pcore/time.h"
#include "p2pcore/tunnel/frames.h"
#include "p2pcore/tunnel/pending.h"
#include "p2pcore/tunnel/request.h"
#include "p2pcore/types.h"

namespace p2pcore {

// A copy whose pairs are records of their own.
inline Snapshot cloneSnapshot(const Snapshot& snapshot) {
  return snapshot;  // std::optional holds its CandidatePair by value
}

struct SlotToken {};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The first state is SIGNALING with an UNKNOWN path, taken from the ticket and the profile.
  // `peer` and `socket` may be null while establishment has not made them.
  Session(const SessionTicket& ticket, Config config, std::shared_ptr<PeerConnection> peer,
          std::shared_ptr<SignalingSocket> socket);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // An independent copy of the current state.
  p2pcore::Snapshot snapshot() const;
  // Shuts the session down as closed by its client; no effect after an earlier shutdown.
  base::Error close();
  // Fires once shutdown has completed.
  const base::Notification& done() const { return done_; }

  // The only way the state changes. `mutate` must take no lock of the session.
  using Mutation = std::function<void(p2pcore::Snapshot&)>;
  void update(const Mutation& mutate, const base::Error& err);

  // Runs its body once; a call made while it runs elsewhere waits for it, later calls return
  // at once. Must not be called with any lock of the session held, nor from inside the body.
  void shutdown(const base::Error& err, const ConnectionState& finalState, bool sendClose);

  // The stack selected a pair: recorded when it fits the policy, otherwise the session ends.
  void applySelectedPair(const std::optional<StackPair>& pair);
  // The peer connection reports connected: ask the stack for its current selected pair.
  void applySelectedPairFromPeer();

  // Carries one HTTP request to the device over the DataChannel and waits for its response.
  // Every error is an `Error`.
  base::Result<HttpResponse> doRequest(const std::shared_ptr<const HttpRequest>& request);

  // The DataChannel of the tunnel; set once, right after it is created and before the session
  // can be connected.
  void setDataChannel(std::shared_ptr<DataChannel> channel) { data_ = std::move(channel); }

  // Delivers `err` to every exchange that has not completed and empties the table.
  void failPending(const base::Error& err);
  // Removes the exchange `id`, if present, and releases the body bytes it held.
  void removePending(const std::string& id);

  // One DataChannel message from the device: a response frame for an exchange in flight.
  void handleHttpFrame(std::string_view message);

  // Signaling. Sends one frame as one text message, one writer at a time.
  base::Error writeSignal(const base::ContextPtr& writeCtx, const SignalFrame& frame);
  // The offer first, then the local candidates gathered before it, in order.
  base::Error sendOfferAndCandidates(const base::ContextPtr& writeCtx, const std::string& sdp);
  // The reader task: handles incoming frames until the socket ends or a frame ends the session.
  void readSignals();
  // Applies one incoming frame; an error ends the session.
  base::Error handleSignal(const SignalFrame& frame);
  // Checks one remote candidate against the policy and hands it to the peer connection.
  base::Error addRemoteCandidate(const std::string& candidate,
                                 const std::optional<std::string>& sdpMid,
                                 std::optional<uint16_t> sdpMLineIndex);

  const base::Notification& pathReadyNotification() const { return pathReady_; }
  bool isStopping() const { return stopping_.load(); }

  // --- Establishment, callbacks and the session's own tasks

  // Ends the session's tasks: cancels its context and joins every thread it started.
  ~Session();
  // From the DataChannel to a connected session within `establishCtx`: callbacks, reader,
  // offer, the wait for an open channel and path evidence, then the expiry task (at
  // sessionExpiresAt of `ticket`, measured with `clock`). On failure the session has been shut
  // down and the error is returned. Call once, on a session owned by a shared_ptr.
  base::Error establish(const base::ContextPtr& establishCtx, const SessionTicket& ticket,
                        const WallClock& clock);
  // Hooks the peer connection's and the DataChannel's events; they hold the session weakly.
  void installCallbacks();

 private:
  friend struct SessionTestAccess;

  base::Error createAndSendOffer(const base::ContextPtr& establishCtx);
  base::Error waitReady(const base::ContextPtr& establishCtx, const TransportPolicy& policy);
  base::Error completeConnect(const base::ContextPtr& establishCtx, const TransportPolicy& policy);
  // Shuts the session down as FAILED, telling the gateway, and returns `err`.
  base::Error failEstablish(const base::Error& err);
  void startExpiry(Time expiresAt, const WallClock& clock);
  // Runs `fn` on a thread the session joins when it is destroyed.
  void startTask(std::function<void()> fn);
  void onLocalCandidate(const std::optional<StackCandidateInit>& candidate);
  void onConnectionState(StackConnectionState state);
  void onDataChannelClose();

  // The DataChannel opened (one entry at most; establishment takes it).
  base::Channel<SlotToken> opened_{1};
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // tasksMu_

  // --- The rest of the session

  // Best effort "close" frame, skipped when another write holds the socket.
  void tryWriteClose();

  struct SendOutcome {
    bool begun = false;  // the start frame of a chunked upload went out
    base::Error err;
  };
  SendOutcome sendHttpRequest(const base::ContextPtr& requestCtx, const std::string& id,
                              const std::string& method, const std::string& path,
                              const HeaderMap& headers, const std::string& body);
  base::Error sendHttpFrame(const base::ContextPtr& requestCtx, const HttpRequestFrame& frame);
  // Takes a single-slot mutex, giving up when the session or the request ends.
  base::Error takeSlot(base::Channel<SlotToken>& slot, const base::ContextPtr& requestCtx);
  // Why a wait watching the session and the request ended: the session first.
  base::Error waitEnded(const base::ContextPtr& requestCtx) const;

  base::Error handleAnswer(const SignalFrame& frame);
  base::Error handleRemoteCandidate(const SignalFrame& frame);

  // With pendingMu held: removes the exchange `id`, if present, and delivers `err` to it.
  void finishPendingLocked(const std::string& id, const base::Error& err);
  // With pendingMu held: the outcome of one response frame for a live exchange.
  void applyResponseFrameLocked(const std::string& id, PendingResponse& entry,
                                const HttpResponseFrame& frame);

  const Config config_;
  const std::string deviceId_;
  const std::string applicationId_;
  const std::string sessionId_;
  const std::string streamId_;
  const TransportPolicy dataPathPolicy_;
  const std::string protocolVersion_;
  base::ContextPtr ctx_;
  std::function<void()> cancel_;
  const std::shared_ptr<PeerConnection> peer_;
  const std::shared_ptr<SignalingSocket> socket_;
  std::shared_ptr<DataChannel> data_;
  std::mutex writeMu_;
  // Held around one frame send, and across one whole chunked upload.
  base::Channel<SlotToken> sendSlot_{1};
  base::Channel<SlotToken> chunkSlot_{1};
  std::mutex candidateMu_;
  bool offerSent_ = false;                          // candidateMu
  std::vector<IceCandidate> queuedLocalCandidate_;  // candidateMu
  // Remote candidates that came before the answer; only the reader task touches them.
  std::vector<IceCandidate> queuedRemoteCandidate_;
  size_t remoteCandidateBytes_ = 0;
  mutable std::shared_mutex stateMu_;
  p2pcore::Snapshot state_;  // stateMu
  base::Channel<Event> events_;
  base::Notification done_;
  std::mutex pendingMu_;
  std::map<std::string, PendingResponse> pending_;  // pendingMu
  int64_t bufferedResponseBody_ = 0;                // pendingMu
  int64_t requestCount_ = 0;                        // pendingMu
  std::atomic<bool> answerSet_{false};
  base::Notification pathReady_;
  std::once_flag pathReadyOnce_;
  base::Channel<base::Error> terminal_{1};
  std::once_flag stopOnce_;
  std::atomic<bool> stopping_{false};
};

}  // namespace p2pcore

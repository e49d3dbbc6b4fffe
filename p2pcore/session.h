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
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2pcore/config.h"
#include "p2pcore/http_frames.h"
#include "p2pcore/http_request.h"
#include "p2pcore/pending.h"
#include "p2pcore/platform.h"
#include "p2pcore/signal_frames.h"
#include "p2pcore/types.h"

namespace p2pcore {

// A copy whose pairs are records of their own.
inline Snapshot cloneSnapshot(const Snapshot& snapshot) {
  return snapshot;  // std::optional holds its CandidatePair by value
}

struct slotToken {};

class Session {
 public:
  // The first state is SIGNALING with an UNKNOWN path, taken from the ticket and the profile.
  // `peer` and `socket` may be null while establishment has not made them.
  Session(const SessionTicket& ticket, Config config, std::shared_ptr<PeerConnection> peer,
          std::shared_ptr<SignalingSocket> socket);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // An independent copy of the current state.
  p2pcore::Snapshot Snapshot() const;
  // Shuts the session down as closed by its client; no effect after an earlier shutdown.
  base::Error Close();
  // Fires once shutdown has completed.
  const base::Notification& Done() const { return done; }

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
  base::Result<HTTPResponse> Do(const std::shared_ptr<const HTTPRequest>& request);

  // The DataChannel of the tunnel; set once, right after it is created and before the session
  // can be connected.
  void setDataChannel(std::shared_ptr<DataChannel> channel) { data = std::move(channel); }

  // Delivers `err` to every exchange that has not completed and empties the table.
  void failPending(const base::Error& err);
  // Removes the exchange `id`, if present, and releases the body bytes it held.
  void removePending(const std::string& id);

  // One DataChannel message from the device: a response frame for an exchange in flight.
  void handleHTTPFrame(std::string_view message);

  // Signaling. Sends one frame as one text message, one writer at a time.
  base::Error writeSignal(const base::ContextPtr& writeCtx, const signalFrame& frame);
  // The offer first, then the local candidates gathered before it, in order.
  base::Error sendOfferAndCandidates(const base::ContextPtr& writeCtx, const std::string& sdp);
  // The reader task: handles incoming frames until the socket ends or a frame ends the session.
  void readSignals();
  // Applies one incoming frame; an error ends the session.
  base::Error handleSignal(const signalFrame& frame);
  // Checks one remote candidate against the policy and hands it to the peer connection.
  base::Error addRemoteCandidate(const std::string& candidate,
                                 const std::optional<std::string>& sdpMid,
                                 std::optional<uint16_t> sdpMLineIndex);

  const base::Notification& pathReadyNotification() const { return pathReady; }
  bool isStopping() const { return stopping.load(); }

 private:
  friend struct SessionTestAccess;

  // Best effort "close" frame, skipped when another write holds the socket.
  void tryWriteClose();

  struct sendOutcome {
    bool begun = false;  // the start frame of a chunked upload went out
    base::Error err;
  };
  sendOutcome sendHTTPRequest(const base::ContextPtr& requestCtx, const std::string& id,
                              const std::string& method, const std::string& path,
                              const headerMap& headers, const std::string& body);
  base::Error sendHTTPFrame(const base::ContextPtr& requestCtx, const httpRequestFrame& frame);
  // Takes a single-slot mutex, giving up when the session or the request ends.
  base::Error takeSlot(base::Channel<slotToken>& slot, const base::ContextPtr& requestCtx);
  // Why a wait watching the session and the request ended: the session first.
  base::Error waitEnded(const base::ContextPtr& requestCtx) const;

  base::Error handleAnswer(const signalFrame& frame);
  base::Error handleRemoteCandidate(const signalFrame& frame);

  // With pendingMu held: removes the exchange `id`, if present, and delivers `err` to it.
  void finishPendingLocked(const std::string& id, const base::Error& err);
  // With pendingMu held: the outcome of one response frame for a live exchange.
  void applyResponseFrameLocked(const std::string& id, pendingResponse& entry,
                                const httpResponseFrame& frame);

  const Config config;
  const std::string deviceID;
  const std::string applicationID;
  const std::string sessionID;
  const std::string streamID;
  const TransportPolicy dataPathPolicy;
  const std::string protocolVersion;
  base::ContextPtr ctx;
  std::function<void()> cancel;
  const std::shared_ptr<PeerConnection> peer;
  const std::shared_ptr<SignalingSocket> socket;
  std::shared_ptr<DataChannel> data;
  std::mutex writeMu;
  // Held around one frame send, and across one whole chunked upload.
  base::Channel<slotToken> sendSlot{1};
  base::Channel<slotToken> chunkSlot{1};
  std::mutex candidateMu;
  bool offerSent = false;                          // candidateMu
  std::vector<iceCandidate> queuedLocalCandidate;  // candidateMu
  // Remote candidates that came before the answer; only the reader task touches them.
  std::vector<iceCandidate> queuedRemoteCandidate;
  size_t remoteCandidateBytes = 0;
  mutable std::shared_mutex stateMu;
  p2pcore::Snapshot state;  // stateMu
  base::Channel<Event> events;
  base::Notification done;
  std::mutex pendingMu;
  std::map<std::string, pendingResponse> pending;  // pendingMu
  int64_t bufferedResponseBody = 0;                // pendingMu
  int64_t requestCount = 0;                        // pendingMu
  std::atomic<bool> answerSet{false};
  base::Notification pathReady;
  std::once_flag pathReadyOnce;
  base::Channel<base::Error> terminal{1};
  std::once_flag stopOnce;
  std::atomic<bool> stopping{false};
};

}  // namespace p2pcore

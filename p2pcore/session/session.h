// One peer-to-peer session, made of three parts with a lock each: its state (snapshot, events,
// once-only shutdown), its signaling channel and its HTTP tunnel. State changes only through
// update(); teardown only through shutdown(), which closes the parts in a fixed order.
//
// dial() makes it with the peer connection and the socket and calls establish(), which creates
// the DataChannel, installs the callbacks, starts the reader, sends the offer and waits for an
// open channel and path evidence. Callers then use snapshot(), events(), doRequest(), close()
// and done().
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/sync.h"
#include "p2pcore/config.h"
#include "p2pcore/platform/interfaces.h"
#include "p2pcore/session/state.h"
#include "p2pcore/signaling/channel.h"
#include "p2pcore/signaling/frames.h"
#include "p2pcore/time.h"
#include "p2pcore/tunnel/request.h"
#include "p2pcore/tunnel/tunnel.h"
#include "p2pcore/types.h"

namespace p2pcore {

class Session : public std::enable_shared_from_this<Session> {
 public:
  // The first state is SIGNALING with an UNKNOWN path, taken from the ticket and the profile.
  // `peer` and `socket` may be null while establishment has not made them.
  Session(const SessionTicket& ticket, Config config, std::shared_ptr<PeerConnection> peer,
          std::shared_ptr<SignalingSocket> socket);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // --- State

  // An independent copy of the current state.
  Snapshot snapshot() const { return state_.snapshot(); }
  // The only way the state changes. `mutate` must take no lock of the session.
  using Mutation = SessionState::Mutation;
  void update(const Mutation& mutate, const base::Error& err) { state_.update(mutate, err); }
  // One event per state change; a full queue drops the event.
  base::Channel<Event>& events() { return state_.events(); }
  // Fires the first time the path is DIRECT or TURN_RELAYED.
  const base::Notification& pathReadyNotification() const { return state_.pathReady(); }
  // Fires once shutdown has completed.
  const base::Notification& done() const { return state_.done(); }
  bool isStopping() const { return state_.stopping(); }

  // Shuts the session down as closed by its client; no effect after an earlier shutdown.
  base::Error close();
  // Runs once: cancels the session's context, sends a best-effort "close" frame when
  // `sendClose`, closes the peer connection, then the socket, fails the requests in flight,
  // publishes `finalState`, and fires done(). A call made while it runs elsewhere waits for it,
  // later calls return at once. Must not be called with any lock of the session held.
  void shutdown(const base::Error& err, const ConnectionState& finalState, bool sendClose);

  // The stack selected a pair: recorded when it fits the policy, otherwise the session ends.
  void applySelectedPair(const std::optional<StackPair>& pair);
  // The peer connection reports connected: ask the stack for its current selected pair.
  void applySelectedPairFromPeer();

  // --- Signaling channel

  // Sends one frame as one text message, one writer at a time.
  base::Error writeSignal(const base::ContextPtr& writeCtx, const SignalFrame& frame) {
    return signaling_.write(writeCtx, frame);
  }
  // The offer first, then the local candidates gathered before it, in order.
  base::Error sendOfferAndCandidates(const base::ContextPtr& writeCtx, const std::string& sdp) {
    return signaling_.sendOfferAndCandidates(writeCtx, sdp);
  }
  // The reader task: applies incoming frames until the socket ends or a frame ends the
  // session, then shuts the session down (unless the session's own shutdown ended the read).
  void readSignals();
  // Applies one incoming frame; an error ends the session.
  base::Error handleSignal(const SignalFrame& frame) { return signaling_.handleFrame(frame); }
  // Checks one remote candidate against the policy and hands it to the peer connection.
  base::Error addRemoteCandidate(const std::string& candidate,
                                 const std::optional<std::string>& sdpMid,
                                 std::optional<uint16_t> sdpMLineIndex) {
    return signaling_.addRemoteCandidate(candidate, sdpMid, sdpMLineIndex);
  }

  // --- HTTP tunnel

  // The DataChannel of the tunnel; set once, right after it is created and before the session
  // can be connected.
  void setDataChannel(std::shared_ptr<DataChannel> channel) {
    tunnel_.setDataChannel(std::move(channel));
  }
  // Carries one HTTP request to the device over the DataChannel and waits for its response.
  // Every error is an `Error`.
  base::Result<HttpResponse> doRequest(const std::shared_ptr<const HttpRequest>& request) {
    return tunnel_.doRequest(request);
  }
  // One DataChannel message from the device: a response frame for an exchange in flight.
  void handleHttpFrame(std::string_view message) { tunnel_.handleFrame(message); }
  // Delivers `err` to every exchange that has not completed and empties the table.
  void failPending(const base::Error& err) { tunnel_.failPending(err); }
  // Removes the exchange `id`, if present, and releases the body bytes it held.
  void removePending(const std::string& id) { tunnel_.removePending(id); }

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

  // The session's own context: cancelled first by shutdown, and by the destructor.
  const base::ContextPtr& ctx() const { return root_.first; }

  base::Error createAndSendOffer(const base::ContextPtr& establishCtx);
  base::Error waitReady(const base::ContextPtr& establishCtx, const TransportPolicy& policy);
  base::Error completeConnect(const base::ContextPtr& establishCtx, const TransportPolicy& policy);
  // Shuts the session down as FAILED, telling the gateway, and returns `err`.
  base::Error failEstablish(const base::Error& err);
  // False when its task could not start.
  [[nodiscard]] bool startExpiry(Time expiresAt, const WallClock& clock);
  // Runs `fn` on a thread the session joins when it is destroyed; false when no thread could
  // be made. Whatever `fn` throws fails the session.
  [[nodiscard]] bool startTask(std::function<void()> fn);
  // Runs `fn`; an exception from it (out of memory while handling what the remote side sent)
  // fails this session instead of ending the process.
  template <class Fn>
  void runGuarded(Fn&& fn) noexcept {
    try {
      fn();
      return;
    } catch (...) {
    }
    (void)failInternally();
  }
  // Shuts the session down as FAILED after a fault of its own (no memory, no thread); returns
  // the error it ended with.
  base::Error failInternally() noexcept;
  void onLocalCandidate(const std::optional<StackCandidateInit>& candidate);
  void onConnectionState(StackConnectionState state);
  void onDataChannelClose();

  const Config config_;
  const std::shared_ptr<PeerConnection> peer_;
  // The session's own root: it outlives the connect call that made the session.
  const std::pair<base::ContextPtr, std::function<void()>> root_;
  // Declared in the order they are made; each part's lock is its own.
  SessionState state_;
  SignalingChannel signaling_;
  HttpTunnel tunnel_;
  // The DataChannel opened (one entry at most; establishment takes it).
  base::Channel<SlotToken> opened_{1};
  std::mutex tasksMu_;
  std::vector<std::thread> tasks_;  // tasksMu_
};

}  // namespace p2pcore

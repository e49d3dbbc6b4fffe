// A session's observable state: the snapshot under its own lock, the event stream, the
// path-ready signal and the once-only shutdown with its terminal error.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>

#include "base/result.h"
#include "base/sync.h"
#include "p2pcore/logger.h"
#include "p2pcore/types.h"

namespace p2pcore {

// A copy whose pairs are records of their own.
inline Snapshot cloneSnapshot(const Snapshot& snapshot) {
  return snapshot;  // std::optional holds its CandidatePair by value
}

class SessionState {
 public:
  // The first state is SIGNALING with an UNKNOWN path, taken from the ticket and the profile.
  // At most `eventBuffer` events wait for a reader; `logger` may be null.
  SessionState(const SessionTicket& ticket, const ConnectionProfile& profile,
               std::shared_ptr<Logger> logger, int64_t eventBuffer);
  SessionState(const SessionState&) = delete;
  SessionState& operator=(const SessionState&) = delete;

  // An independent copy of the current state.
  Snapshot snapshot() const;

  // The only way the state changes. `mutate` must take no lock of the session. A terminal
  // state stays terminal; the path follows the pairs until then. Publishes one event.
  using Mutation = std::function<void(Snapshot&)>;
  void update(const Mutation& mutate, const base::Error& err);

  // Runs `body` once, with stopping() true from its start; then `err` becomes the terminal
  // error and done() fires. A call made while the body runs elsewhere waits for it; later calls
  // return at once.
  void shutdownOnce(const base::Error& err, const std::function<void()>& body);

  bool stopping() const { return stopping_.load(); }
  // Fires once shutdown has completed.
  const base::Notification& done() const { return done_; }
  // Fires the first time the path is DIRECT or TURN_RELAYED.
  const base::Notification& pathReady() const { return pathReady_; }
  // One event per update; a full queue drops the event.
  base::Channel<Event>& events() { return events_; }
  // The error shutdown ended the session with.
  base::Channel<base::Error>& terminal() { return terminal_; }

 private:
  const std::shared_ptr<Logger> logger_;
  mutable std::shared_mutex mu_;
  Snapshot state_;  // mu_
  base::Channel<Event> events_;
  base::Notification pathReady_;
  std::once_flag pathReadyOnce_;
  base::Notification done_;
  base::Channel<base::Error> terminal_{1};
  std::once_flag stopOnce_;
  std::atomic<bool> stopping_{false};
};

}  // namespace p2pcore

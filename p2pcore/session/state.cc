/*
 * Holds one session's observable state and publishes each change. update() applies a mutation
 * under the exclusive lock, keeps a terminal state terminal, derives the path from the pairs and
 * records an error code. It then takes a copy and, after releasing the lock, fires path-ready,
 * logs and queues the event. shutdownOnce() runs its body once, then stores the terminal error and
 * fires done.
 */
#include "p2pcore/session/state.h"

#include <algorithm>
#include <string>
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/session/path.h"

namespace p2pcore {
namespace {

// A negative configured size becomes a queue of capacity zero; for example, -5 gives 0.
size_t eventCapacity(int64_t configured) {
  return static_cast<size_t>(std::max<int64_t>(configured, 0));
}

// Only CLOSED and FAILED count as terminal. Once reached, update() keeps one of them, and the path
// stays UNAVAILABLE.
bool terminalState(const ConnectionState& s) {
  return s == ConnectionState::kClosed || s == ConnectionState::kFailed;
}

// The code of the first core error in the chain; a chain without one, or with an empty code,
// still records that the session is unusable.
std::string lastErrorCode(const base::Error& err) {
  const Error* e = err.as<Error>();
  // An error that is not a core error, or that has an empty code, is still recorded as the
  // connection-closed code.
  if (e == nullptr || e->code().empty()) return std::string(kSdkConnectionClosed);
  return e->code();
}

}  // namespace

SessionState::SessionState(const SessionTicket& ticket, const ConnectionProfile& profile,
                           std::shared_ptr<Logger> logger, int64_t eventBuffer)
    : logger_(std::move(logger)), events_(eventCapacity(eventBuffer)) {
  state_.deviceId = ticket.deviceId;
  state_.applicationId = ticket.applicationId;
  state_.sessionId = ticket.sessionId;
  state_.streamId = ticket.streamId;
  state_.profile = profile;
  state_.state = ConnectionState::kSignaling;
  state_.path = PathState::kUnknown;
  state_.transportPolicy = ticket.transportPolicy;
  state_.fallbackReason = ticket.fallbackReason;
}

Snapshot SessionState::snapshot() const {
  std::shared_lock lock(mu_);
  return cloneSnapshot(state_);
}

void SessionState::update(const Mutation& mutate, const base::Error& err) {
  Snapshot copy;
  {
    std::unique_lock lock(mu_);
    // The state from before the mutation lets a terminal state be restored. For example, if it was
    // CLOSED and the mutation sets SIGNALING, the state goes back to CLOSED.
    ConnectionState before = state_.state;
    if (mutate) mutate(state_);
    if (terminalState(before) && !terminalState(state_.state)) state_.state = before;
    state_.path = terminalState(state_.state) ? PathState(PathState::kUnavailable)
                                              : classifyPath(state_.localPair, state_.agentPair);
    // An empty error leaves the last recorded code unchanged.
    if (err) state_.lastError = lastErrorCode(err);
    copy = cloneSnapshot(state_);
  }
  // The notification, the log and the event use the copy made under the lock, so no outside code
  // runs while mu_ is held.
  if (copy.path == PathState::kDirect || copy.path == PathState::kTurnRelayed) {
    // call_once makes later updates with a ready path fire nothing more.
    std::call_once(pathReadyOnce_, [this] { pathReady_.notify(); });
  }
  if (logger_) {
    logger_->log(
        LogLevel::kDebug, "P2P state changed",
        {{"state", copy.state.str()}, {"path", copy.path.str()}, {"code", copy.lastError}});
  }
  // Nothing may wait on a slow reader: a full queue drops the event.
  (void)events_.tryOffer(Event{std::move(copy), err});
}

void SessionState::shutdownOnce(const base::Error& err, const std::function<void()>& body) {
  std::call_once(stopOnce_, [&] {
    // Set before the body runs, so code called during teardown already sees stopping() as true.
    stopping_.store(true);
    body();
    (void)terminal_.tryOffer(err);
    done_.notify();
  });
}

}  // namespace p2pcore

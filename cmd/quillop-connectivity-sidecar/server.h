// The sidecar's state that outlives one request: the table of sessions the host can
// address, the process context and the core client of each profile.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "ticket/client_cache.h"

namespace sidecar {

// What the table needs of a session. Close may be called more than once and has effect
// only the first time.
class RegisteredSession {
 public:
  virtual ~RegisteredSession() = default;
  virtual void close() = 0;
};

using SessionPtr = std::shared_ptr<RegisteredSession>;

// How long closeAll waits for the sessions' closes: long enough for a closing handshake that
// the gateway answers late.
inline constexpr std::chrono::milliseconds kCloseAllLimit{5000};

// A registered session belongs to the table: whoever takes it out of the table closes it.
// `mu` is held only for table operations, never while a session is closed.
struct Server {
  Server(base::ContextPtr ctx, std::chrono::nanoseconds directConnectTimeout)
      : ctx(std::move(ctx)), clients(directConnectTimeout) {}

  // True when registered; false when the ID is taken (the caller closes `session`).
  bool addSession(const std::string& sessionId, SessionPtr session);
  // The session that was registered under the ID, or null; the caller closes it.
  SessionPtr removeSession(const std::string& sessionId);
  // The session registered under the ID, or null; it stays registered.
  SessionPtr lookupSession(const std::string& sessionId) const;
  // Empties the table and closes every session that was in it, all of them at once, each on a
  // thread of its own. Returns once every close has returned, or after `limit`: a close still
  // running then finishes on its own thread.
  void closeAll(std::chrono::milliseconds limit = kCloseAllLimit);
  // The process context, or one that is never cancelled when unset.
  base::ContextPtr context() const;

  mutable std::mutex mu;
  std::map<std::string, SessionPtr, std::less<>> sessions;  // guarded by mu
  const base::ContextPtr ctx;
  // One core client per connection profile, built on first use.
  ticket::ClientCache clients;
};

}  // namespace sidecar

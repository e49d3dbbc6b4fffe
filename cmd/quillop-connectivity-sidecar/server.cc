#include "cmd/quillop-connectivity-sidecar/server.h"

#include <condition_variable>
#include <exception>
#include <thread>

namespace sidecar {
namespace {

// The closes of one closeAll still running.
struct Closing {
  std::mutex mu;
  std::condition_variable allDone;
  size_t running = 0;  // mu

  void finished() {
    std::lock_guard lock(mu);
    if (--running == 0) allDone.notify_all();
  }
};

void closeGuarded(RegisteredSession& session) noexcept {
  try {
    session.close();
  } catch (...) {
    // Out of memory while closing: the session is as closed as it will get.
  }
}

}  // namespace

bool Server::addSession(const std::string& sessionId, SessionPtr session) {
  std::lock_guard lock(mu);
  return sessions.try_emplace(sessionId, std::move(session)).second;
}

SessionPtr Server::removeSession(const std::string& sessionId) {
  std::lock_guard lock(mu);
  auto node = sessions.extract(sessionId);
  return node ? std::move(node.mapped()) : nullptr;
}

SessionPtr Server::lookupSession(const std::string& sessionId) const {
  std::lock_guard lock(mu);
  auto it = sessions.find(sessionId);
  return it == sessions.end() ? nullptr : it->second;
}

void Server::closeAll(std::chrono::milliseconds limit) {
  std::map<std::string, SessionPtr, std::less<>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(sessions);
  }
  if (taken.empty()) return;
  // Together: a gateway that is slow to answer each close would otherwise hold the process
  // for as many grace periods as there are sessions.
  auto closing = std::make_shared<Closing>();
  closing->running = taken.size();
  for (auto& [id, session] : taken) {
    try {
      std::thread([session, closing] {
        closeGuarded(*session);
        closing->finished();
      }).detach();
    } catch (const std::exception&) {
      // No thread for it: closed here, in turn.
      closeGuarded(*session);
      closing->finished();
    }
  }
  std::unique_lock lock(closing->mu);
  closing->allDone.wait_for(lock, limit, [&] { return closing->running == 0; });
}

base::ContextPtr Server::context() const {
  return ctx ? ctx : base::Context::background();
}

}  // namespace sidecar

#include "cmd/quillop-connectivity-sidecar/server.h"

namespace sidecar {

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

void Server::closeAll() {
  std::map<std::string, SessionPtr, std::less<>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(sessions);
  }
  for (auto& [id, session] : taken) session->close();
}

base::ContextPtr Server::context() const {
  return ctx ? ctx : base::Context::background();
}

}  // namespace sidecar

#include "cmd/quillop-connectivity-sidecar/server.h"

namespace sidecar {

bool server::addSession(const std::string& sessionID, SessionPtr session) {
  std::lock_guard lock(mu);
  return sessions.try_emplace(sessionID, std::move(session)).second;
}

SessionPtr server::removeSession(const std::string& sessionID) {
  std::lock_guard lock(mu);
  auto node = sessions.extract(sessionID);
  return node ? std::move(node.mapped()) : nullptr;
}

SessionPtr server::lookupSession(const std::string& sessionID) const {
  std::lock_guard lock(mu);
  auto it = sessions.find(sessionID);
  return it == sessions.end() ? nullptr : it->second;
}

void server::closeAll() {
  std::map<std::string, SessionPtr, std::less<>> taken;
  {
    std::lock_guard lock(mu);
    taken.swap(sessions);
  }
  for (auto& [id, session] : taken) session->Close();
}

base::ContextPtr server::context() const {
  return ctx ? ctx : base::Context::background();
}

}  // namespace sidecar

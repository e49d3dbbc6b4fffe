// A core session as the table holds it. The table only closes what it holds; requests reach
// the core session through it.
#pragma once

#include <memory>
#include <string>

#include "cmd/quillop-connectivity-sidecar/server.h"
#include "p2pcore/session/session.h"

namespace sidecar {

class CoreSession final : public RegisteredSession {
 public:
  explicit CoreSession(std::shared_ptr<p2pcore::Session> session) : session_(std::move(session)) {}
  // The core's close is once-only, so the table and a refused connect may both call it.
  void close() override { (void)session_->close(); }
  const std::shared_ptr<p2pcore::Session>& core() const { return session_; }

 private:
  const std::shared_ptr<p2pcore::Session> session_;
};

// The core session registered under `sessionId`, or null; it stays registered.
std::shared_ptr<p2pcore::Session> lookupCoreSession(const Server& srv,
                                                    const std::string& sessionId);

}  // namespace sidecar

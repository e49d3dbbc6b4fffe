/*
 * Returns the core session registered under an ID, or null when none is registered or it is not a
 * CoreSession.
 */
#include "cmd/quillop-connectivity-sidecar/core_session.h"

namespace sidecar {

std::shared_ptr<p2pcore::Session> lookupCoreSession(const Server& srv,
                                                    const std::string& sessionId) {
  auto held = std::dynamic_pointer_cast<CoreSession>(srv.lookupSession(sessionId));
  return held ? held->core() : nullptr;
}

}  // namespace sidecar

#include <chrono>

#include "p2pcore/session.h"

namespace p2pcore {

void Session::shutdown(const base::Error& err, const ConnectionState& finalState, bool sendClose) {
  // Order matters: cancel first so no loop starts new work, tell the remote before the
  // transports close, fail waiting requests before the final state is published, and fire
  // done last so a woken waiter sees that state.
  std::call_once(stopOnce, [&] {
    stopping.store(true);
    cancel();
    if (sendClose && socket) tryWriteClose();
    if (peer) (void)peer->close();
    if (socket) (void)socket->close(1000, "P2P session closed");
    failPending(err);
    update(
        [&](p2pcore::Snapshot& s) {
          s.State = finalState;
          s.Path = PathState::UNAVAILABLE;
        },
        err);
    (void)terminal.tryOffer(err);
    done.notify();
  });
}

void Session::tryWriteClose() {
  static constexpr std::string_view kCloseFrame = R"({"type":"close"})";
  // Never wait behind a stalled write: the notice is best effort.
  std::unique_lock lock(writeMu, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The session's own context is cancelled by now, so the write gets a fresh bound.
  auto [writeCtx, cancelWrite] =
      base::Context::withTimeout(base::Context::background(), std::chrono::seconds(1));
  (void)socket->writeText(writeCtx, kCloseFrame);
  cancelWrite();
}

}  // namespace p2pcore

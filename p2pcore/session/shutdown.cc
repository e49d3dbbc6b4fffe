#include <chrono>

#include "p2pcore/session/session.h"

namespace p2pcore {

void Session::shutdown(const base::Error& err, const ConnectionState& finalState, bool sendClose) {
  // Order matters: cancel first so no loop starts new work, tell the remote before the
  // transports close, fail waiting requests before the final state is published, and fire
  // done last so a woken waiter sees that state.
  std::call_once(stopOnce_, [&] {
    stopping_.store(true);
    cancel_();
    if (sendClose && socket_) tryWriteClose();
    if (peer_) (void)peer_->close();
    if (socket_) (void)socket_->close(1000, "P2P session closed");
    failPending(err);
    update(
        [&](p2pcore::Snapshot& s) {
          s.state = finalState;
          s.path = PathState::kUnavailable;
        },
        err);
    (void)terminal_.tryOffer(err);
    done_.notify();
  });
}

void Session::tryWriteClose() {
  static constexpr std::string_view kCloseFrame = R"({"type":"close"})";
  // Never wait behind a stalled write: the notice is best effort.
  std::unique_lock lock(writeMu_, std::try_to_lock);
  if (!lock.owns_lock()) return;
  // The session's own context is cancelled by now, so the write gets a fresh bound.
  auto [writeCtx, cancelWrite] =
      base::Context::withTimeout(base::Context::background(), std::chrono::seconds(1));
  (void)socket_->writeText(writeCtx, kCloseFrame);
  cancelWrite();
}

}  // namespace p2pcore

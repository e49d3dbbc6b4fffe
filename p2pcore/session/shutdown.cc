#include "p2pcore/session/session.h"

namespace p2pcore {

void Session::shutdown(const base::Error& err, const ConnectionState& finalState, bool sendClose) {
  // Order matters: cancel first so no loop starts new work, tell the remote before the
  // transports close, fail waiting requests before the final state is published, and fire
  // done last (shutdownOnce does) so a woken waiter sees that state.
  state_.shutdownOnce(err, [&] {
    root_.second();
    if (sendClose) signaling_.tryWriteClose();
    if (peer_) (void)peer_->close();
    signaling_.close();
    tunnel_.failPending(err);
    state_.update(
        [&](Snapshot& s) {
          s.state = finalState;
          s.path = PathState::kUnavailable;
        },
        err);
  });
}

}  // namespace p2pcore

#include "p2pcore/session/session.h"

namespace p2pcore {
namespace {

// A step that fails, even for want of memory, must not keep the later ones from running:
// done() has to fire whatever happens.
template <class Fn>
void bestEffort(Fn&& step) noexcept {
  try {
    step();
  } catch (...) {
  }
}

}  // namespace

void Session::shutdown(const base::Error& err, const ConnectionState& finalState, bool sendClose) {
  // Order matters: cancel first so no loop starts new work, tell the remote before the
  // transports close, fail waiting requests before the final state is published, and fire
  // done last (shutdownOnce does) so a woken waiter sees that state.
  state_.shutdownOnce(err, [&] {
    root_.second();
    if (sendClose) bestEffort([&] { signaling_.tryWriteClose(); });
    if (peer_) bestEffort([&] { (void)peer_->close(); });
    bestEffort([&] { signaling_.close(); });
    bestEffort([&] { tunnel_.failPending(err); });
    bestEffort([&] {
      state_.update(
          [&](Snapshot& s) {
            s.state = finalState;
            s.path = PathState::kUnavailable;
          },
          err);
    });
  });
}

}  // namespace p2pcore

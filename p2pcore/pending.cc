#include <utility>

#include "p2pcore/session.h"

namespace p2pcore {

void Session::failPending(const base::Error& err) {
  std::lock_guard lock(pendingMu);
  for (auto& [id, entry] : pending) {
    if (!entry.completed) {
      responseResult failed;
      failed.err = err;
      (void)entry.result->tryOffer(std::move(failed));
    }
  }
  pending.clear();
  bufferedResponseBody = 0;
}

}  // namespace p2pcore

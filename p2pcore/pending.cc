/*
 * Removes in-flight request entries under pendingMu, either all of them with an error or one by
 * id. Each removal keeps bufferedResponseBody in step.
 */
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

void Session::removePending(const std::string& id) {
  std::lock_guard lock(pendingMu);
  auto it = pending.find(id);
  if (it == pending.end()) return;
  // Subtracts both the bytes still held and the bytes already delivered for this entry. The total
  // is clamped at zero.
  bufferedResponseBody -= static_cast<int64_t>(it->second.body.size()) + it->second.deliveredBody;
  if (bufferedResponseBody < 0) bufferedResponseBody = 0;
  pending.erase(it);
}

}  // namespace p2pcore

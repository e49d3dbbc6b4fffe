#include <utility>

#include "p2pcore/session/session.h"

namespace p2pcore {

void Session::failPending(const base::Error& err) {
  std::lock_guard lock(pendingMu_);
  for (auto& [id, entry] : pending_) {
    if (!entry.completed) {
      ResponseResult failed;
      failed.err = err;
      (void)entry.result->tryOffer(std::move(failed));
    }
  }
  pending_.clear();
  bufferedResponseBody_ = 0;
}

void Session::removePending(const std::string& id) {
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  bufferedResponseBody_ -= static_cast<int64_t>(it->second.body.size()) + it->second.deliveredBody;
  if (bufferedResponseBody_ < 0) bufferedResponseBody_ = 0;
  pending_.erase(it);
}

}  // namespace p2pcore

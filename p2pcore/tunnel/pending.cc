/*
 * Constructs the tunnel and empties or trims its pending table. Both operations hold pendingMu_,
 * the same lock handleFrame holds, so neither interleaves with a frame being applied.
 */
#include <utility>

#include "p2pcore/tunnel/tunnel.h"

namespace p2pcore {

HttpTunnel::HttpTunnel(const Config& config, SessionState& state, base::ContextPtr sessionCtx,
                       FailFunc fail)
    : config_(config), state_(state), ctx_(std::move(sessionCtx)), fail_(std::move(fail)) {}

void HttpTunnel::failPending(const base::Error& err) {
  std::lock_guard lock(pendingMu_);
  for (auto& [id, entry] : pending_) {
    // Completed entries already hold their outcome and get nothing more.
    if (!entry.completed) {
      ResponseResult failed;
      failed.err = err;
      (void)entry.result->tryOffer(std::move(failed));
    }
  }
  pending_.clear();
  bufferedResponseBody_ = 0;
}

void HttpTunnel::removePending(const std::string& id) {
  std::lock_guard lock(pendingMu_);
  auto it = pending_.find(id);
  if (it == pending_.end()) return;
  // Delivered bytes are subtracted here because they stayed counted until removal. The clamp keeps
  // the total from going negative.
  bufferedResponseBody_ -= static_cast<int64_t>(it->second.body.size()) + it->second.deliveredBody;
  if (bufferedResponseBody_ < 0) bufferedResponseBody_ = 0;
  pending_.erase(it);
}

}  // namespace p2pcore

/*
 * Keeps one component's candidate pairs in a vector that only ever grows, so a pair's index stays
 * valid for as long as the list lives, and decides which pair to check next. add() and the
 * priority setters give each pair a priority computed from both candidate priorities, ordered by
 * our role. trigger() queues indices that pick() serves before any ordinary check, and next()
 * marks the chosen pair In-Progress. succeeded() unfreezes other pairs of the same foundation.
 * bestValid(), pendingAbove() and allFailed() scan pair states for the caller's nomination and
 * failure decisions.
 */
#include "rtc/ice/checklist.h"

#include <algorithm>

#include "rtc/ice/priority.h"

namespace rtc::ice {

namespace {
// The controlling side's candidate priority is always passed first, so the same pair gets its
// arguments swapped after a role change; that is why setControlling() recomputes every pair.
uint64_t priorityFor(uint32_t local, uint32_t remote, bool controlling) {
  return controlling ? pairPriority(local, remote) : pairPriority(remote, local);
}
}  // namespace

std::optional<size_t> CheckList::add(size_t local, size_t remote, uint32_t localPriority,
                                     uint32_t remotePriority, std::string foundation,
                                     bool controlling) {
  // A duplicate returns the existing index even when the list is full, so a caller always gets the
  // one pair for a local/remote combination.
  if (auto existing = find(local, remote)) return existing;
  if (pairs_.size() >= kMaxPairs) return std::nullopt;
  CandidatePair p;
  p.local = local;
  p.remote = remote;
  // validLocal starts as the sending candidate; a successful check may replace it with the
  // candidate the peer actually saw.
  p.validLocal = local;
  p.localPriority = localPriority;
  p.remotePriority = remotePriority;
  p.foundation = std::move(foundation);
  p.priority = priorityFor(localPriority, remotePriority, controlling);
  pairs_.push_back(std::move(p));
  return pairs_.size() - 1;
}

std::optional<size_t> CheckList::find(size_t local, size_t remote) const {
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].local == local && pairs_[i].remote == remote) return i;
  }
  return std::nullopt;
}

void CheckList::setControlling(bool controlling) {
  for (auto& p : pairs_) p.priority = priorityFor(p.localPriority, p.remotePriority, controlling);
}

void CheckList::setRemotePriority(size_t remote, uint32_t priority, bool controlling) {
  for (auto& p : pairs_) {
    if (p.remote != remote) continue;
    p.remotePriority = priority;
    p.priority = priorityFor(p.localPriority, p.remotePriority, controlling);
  }
}

void CheckList::trigger(size_t pair) {
  auto& p = pairs_[pair];
  // An In-Progress pair is left untouched: its check is already running.
  if (p.state == PairState::kInProgress) return;
  p.state = PairState::kWaiting;
  // Each index appears at most once in the queue, so triggering a pair again keeps its earlier
  // place.
  if (std::find(triggered_.begin(), triggered_.end(), pair) == triggered_.end()) {
    triggered_.push_back(pair);
  }
}

bool CheckList::foundationBusy(const std::string& foundation) const {
  for (const auto& p : pairs_) {
    if (p.foundation == foundation &&
        (p.state == PairState::kWaiting || p.state == PairState::kInProgress)) {
      return true;
    }
  }
  return false;
}

std::optional<size_t> CheckList::pick(const std::function<bool(size_t)>& ready,
                                      bool ordinary) const {
  // Triggered pairs are served in queue order, not by priority, and one that is not ready is
  // skipped but stays queued.
  for (size_t i : triggered_) {
    if (pairs_[i].state == PairState::kWaiting && ready(i)) return i;
  }
  // With ordinary false only triggered checks run.
  if (!ordinary) return std::nullopt;
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::kWaiting || !ready(i)) continue;
    if (!best || pairs_[i].priority > pairs_[*best].priority) best = i;
  }
  if (best) return best;
  // A Frozen pair is unfrozen only when no Waiting pair is ready, and only if its foundation has
  // nothing Waiting or In-Progress, so a foundation already being probed is not probed again.
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::kFrozen || !ready(i)) continue;
    if (foundationBusy(pairs_[i].foundation)) continue;
    if (!best || pairs_[i].priority > pairs_[*best].priority) best = i;
  }
  return best;
}

std::optional<size_t> CheckList::next(const std::function<bool(size_t)>& ready, bool ordinary) {
  // Drop triggered entries that no longer wait.
  std::erase_if(triggered_, [&](size_t i) { return pairs_[i].state != PairState::kWaiting; });
  // pick() is shared with the const hasWork(), so the state change happens only here.
  auto chosen = pick(ready, ordinary);
  if (!chosen) return std::nullopt;
  // The chosen index is removed from the queue whether it came from there or from the ordinary
  // scan.
  std::erase(triggered_, *chosen);
  pairs_[*chosen].state = PairState::kInProgress;
  return chosen;
}

bool CheckList::hasWork(const std::function<bool(size_t)>& ready, bool ordinary) const {
  return pick(ready, ordinary).has_value();
}

void CheckList::succeeded(size_t pair) {
  pairs_[pair].state = PairState::kSucceeded;
  for (auto& p : pairs_) {
    // Only Frozen pairs of the same foundation move to Waiting; pairs in other states keep theirs.
    if (p.state == PairState::kFrozen && p.foundation == pairs_[pair].foundation) {
      p.state = PairState::kWaiting;
    }
  }
}

void CheckList::failed(size_t pair) {
  // Clearing nominating keeps a failed pair from looking like a nomination still in flight.
  pairs_[pair].state = PairState::kFailed;
  pairs_[pair].nominating = false;
}

std::optional<size_t> CheckList::bestValid() const {
  std::optional<size_t> best;
  for (size_t i = 0; i < pairs_.size(); ++i) {
    if (pairs_[i].state != PairState::kSucceeded) continue;
    if (!best || pairs_[i].priority > pairs_[*best].priority) best = i;
  }
  return best;
}

bool CheckList::pendingAbove(uint64_t priority) const {
  for (const auto& p : pairs_) {
    bool pending = p.state == PairState::kFrozen || p.state == PairState::kWaiting ||
                   p.state == PairState::kInProgress;
    if (pending && p.priority > priority) return true;
  }
  return false;
}

bool CheckList::allFailed() const {
  for (const auto& p : pairs_) {
    if (p.state != PairState::kFailed) return false;
  }
  return true;
}

}  // namespace rtc::ice

// The check list of one component (RFC 8445 section 6.1.2): candidate pairs, their states
// and priorities, the triggered-check queue, and which pair to check next.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace rtc::ice {

enum class PairState { kFrozen, kWaiting, kInProgress, kSucceeded, kFailed };

struct CandidatePair {
  size_t local = 0;  // the local candidate whose base sends
  size_t remote = 0;
  uint32_t localPriority = 0;
  uint32_t remotePriority = 0;
  std::string foundation;
  uint64_t priority = 0;
  PairState state = PairState::kFrozen;
  size_t validLocal = 0;       // the local candidate the peer saw (from the mapped address)
  bool checkReceived = false;  // the peer sent us an authenticated check on this pair
  bool useCandidate = false;   // the controlling peer asked for this pair
  bool nominating = false;     // our check with USE-CANDIDATE is in flight
  bool nominated = false;
};

class CheckList {
 public:
  static constexpr size_t kMaxPairs = 100;

  // Adds a Frozen pair unless the same local/remote pair exists. Returns its index, or
  // nullopt when the list is full.
  std::optional<size_t> add(size_t local, size_t remote, uint32_t localPriority,
                            uint32_t remotePriority, std::string foundation, bool controlling);
  std::optional<size_t> find(size_t local, size_t remote) const;

  size_t size() const { return pairs_.size(); }
  CandidatePair& operator[](size_t i) { return pairs_[i]; }
  const CandidatePair& operator[](size_t i) const { return pairs_[i]; }

  // Recomputes pair priorities, for a role change or a changed candidate priority.
  void setControlling(bool controlling);
  void setRemotePriority(size_t remote, uint32_t priority, bool controlling);

  // Queues a triggered check: the pair becomes Waiting and is checked before any other.
  void trigger(size_t pair);

  // The pair to check now, which becomes In-Progress: the first triggered pair that is
  // ready, else (when `ordinary`) the highest-priority ready Waiting pair, else the
  // highest-priority ready Frozen pair whose foundation has no Waiting or In-Progress
  // pair.
  std::optional<size_t> next(const std::function<bool(size_t)>& ready, bool ordinary);
  // Whether next() would return a pair.
  bool hasWork(const std::function<bool(size_t)>& ready, bool ordinary) const;

  // A check succeeded: Frozen pairs of the same foundation become Waiting.
  void succeeded(size_t pair);
  void failed(size_t pair);

  // The highest-priority Succeeded pair.
  std::optional<size_t> bestValid() const;
  // Some pair still Frozen, Waiting or In-Progress with a priority above `priority`.
  bool pendingAbove(uint64_t priority) const;
  // Every pair has failed (true for an empty list).
  bool allFailed() const;

 private:
  std::optional<size_t> pick(const std::function<bool(size_t)>& ready, bool ordinary) const;
  bool foundationBusy(const std::string& foundation) const;

  std::vector<CandidatePair> pairs_;
  std::deque<size_t> triggered_;
};

}  // namespace rtc::ice

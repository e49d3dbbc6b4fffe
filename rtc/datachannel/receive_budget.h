// Incoming messages handed to the callback executor but not yet delivered, in bytes. While
// the budget is spent the SCTP reader stops, so usrsctp's receive buffer fills, the
// advertised window closes and the peer slows to what the application takes. The reader
// resumes once half the budget has been delivered.
#pragma once

#include <atomic>
#include <cstddef>

namespace rtc {

class ReceiveBudget {
 public:
  // Each message costs its size plus this, so that empty ones count too.
  static constexpr size_t kPerMessage = 64;

  explicit ReceiveBudget(size_t limit) : limit_(limit) {}

  static size_t cost(size_t bytes) { return bytes + kPerMessage; }

  // Network thread, before reading: false while the budget is spent. A refusal is
  // remembered, so that the delivery that frees room asks for the reader again.
  bool admit() {
    if (queued_.load() < limit_) return true;
    stalled_.store(true);
    // Deliveries may have freed room since the first look; one of the two sides sees it.
    return queued_.load() < limit_;
  }
  // Network thread: a message of `cost` goes to the executor.
  void queue(size_t cost) { queued_.fetch_add(cost); }
  // Callback executor: a message of `cost` was delivered (or dropped). True when the
  // reader stalled and should run again now.
  bool release(size_t cost) {
    const size_t after = queued_.fetch_sub(cost) - cost;
    return after <= limit_ / 2 && stalled_.exchange(false);
  }

  size_t queued() const { return queued_.load(); }

 private:
  const size_t limit_;
  std::atomic<size_t> queued_{0};
  std::atomic<bool> stalled_{false};
};

}  // namespace rtc

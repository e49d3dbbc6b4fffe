// Something a thread can block on until it becomes ready, alone or together with
// others (waitAny). Contexts, notifications and channels are Waitables.
#pragma once

#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace base {

using Clock = std::chrono::steady_clock;

class Waitable {
 public:
  virtual ~Waitable() = default;
  // True when a wait on this object would return now. Must be cheap and thread-safe.
  virtual bool ready() const = 0;

  // Blocks until ready() or until `deadline` passes; returns ready().
  bool waitUntil(std::optional<Clock::time_point> deadline = std::nullopt) const;
  bool waitFor(Clock::duration d) const { return waitUntil(Clock::now() + d); }

 protected:
  // Derived classes call this after every change that can make ready() true.
  void wakeWaiters() const;

 private:
  struct Waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool woken = false;
  };
  void attach(const std::shared_ptr<Waiter>& w) const;
  void detach(const std::shared_ptr<Waiter>& w) const;

  mutable std::mutex waitersMu_;
  mutable std::vector<std::shared_ptr<Waiter>> waiters_;

  friend std::optional<size_t> waitAny(std::initializer_list<const Waitable*> items,
                                       std::optional<Clock::time_point> deadline);
  friend std::optional<size_t> waitAny(const std::vector<const Waitable*>& items,
                                       std::optional<Clock::time_point> deadline);
};

// Blocks until one of `items` is ready and returns the index of the first ready one
// (in list order), or nullopt when `deadline` passes first. Null entries are skipped.
std::optional<size_t> waitAny(std::initializer_list<const Waitable*> items,
                              std::optional<Clock::time_point> deadline = std::nullopt);
std::optional<size_t> waitAny(const std::vector<const Waitable*>& items,
                              std::optional<Clock::time_point> deadline = std::nullopt);

}  // namespace base

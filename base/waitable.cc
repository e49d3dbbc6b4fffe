/*
 * Lets a thread block until the first of several Waitables is ready. A wait attaches one shared
 * Waiter to every item and sleeps on its condition variable; wakeWaiters on any item sets the
 * Waiter's woken flag and notifies. Readiness is always decided by each item's ready(), and the
 * flag only ends a sleep.
 */
#include "base/waitable.h"

#include <algorithm>

namespace base {

void Waitable::attach(const std::shared_ptr<Waiter>& w) const {
  std::lock_guard lock(waitersMu_);
  waiters_.push_back(w);
}

void Waitable::detach(const std::shared_ptr<Waiter>& w) const {
  std::lock_guard lock(waitersMu_);
  waiters_.erase(std::remove(waiters_.begin(), waiters_.end(), w), waiters_.end());
}

void Waitable::wakeWaiters() const {
  // Copies the list so waiters are notified without holding waitersMu_; the shared_ptr copies keep
  // each Waiter alive even if it detaches meanwhile.
  std::vector<std::shared_ptr<Waiter>> copy;
  {
    std::lock_guard lock(waitersMu_);
    copy = waiters_;
  }
  for (auto& w : copy) {
    {
      std::lock_guard lock(w->mu);
      w->woken = true;
    }
    w->cv.notify_all();
  }
}

bool Waitable::waitUntil(std::optional<Clock::time_point> deadline) const {
  return waitAny({this}, deadline).has_value();
}

std::optional<size_t> waitAny(std::initializer_list<const Waitable*> items,
                              std::optional<Clock::time_point> deadline) {
  return waitAny(std::vector<const Waitable*>(items), deadline);
}

std::optional<size_t> waitAny(const std::vector<const Waitable*>& items,
                              std::optional<Clock::time_point> deadline) {
  auto firstReady = [&]() -> std::optional<size_t> {
    for (size_t i = 0; i < items.size(); ++i) {
      // Null entries are skipped; when several items are ready, the lowest index wins.
      if (items[i] && items[i]->ready()) return i;
    }
    return std::nullopt;
  };
  if (auto hit = firstReady()) return hit;
  if (deadline && Clock::now() >= *deadline) return std::nullopt;

  auto waiter = std::make_shared<Waitable::Waiter>();
  for (auto* item : items) {
    if (item) item->attach(waiter);
  }
  std::optional<size_t> result;
  for (;;) {
    // Readiness is re-checked after attaching, so a wake between the first check
    // and the attach is not lost.
    {
      std::unique_lock lock(waiter->mu);
      // Cleared before ready() is checked again; a wake that lands after that check sets it again,
      // so the wait below returns instead of sleeping through it.
      waiter->woken = false;
    }
    if ((result = firstReady())) break;
    std::unique_lock lock(waiter->mu);
    if (deadline) {
      if (!waiter->cv.wait_until(lock, *deadline, [&] { return waiter->woken; })) {
        lock.unlock();
        // Timed out: one last check, so an item that became ready at the deadline still reports
        // its index.
        result = firstReady();
        break;
      }
    } else {
      waiter->cv.wait(lock, [&] { return waiter->woken; });
    }
  }
  for (auto* item : items) {
    if (item) item->detach(waiter);
  }
  return result;
}

}  // namespace base

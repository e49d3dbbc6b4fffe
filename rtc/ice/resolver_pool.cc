/*
 * Runs blocking name lookups on a bounded set of worker threads that the process's pools share.
 * lookup merges each request into pending_, keyed by owner, resolver, host and port, and queues
 * new keys on the owner's OwnerQueue, starting threads as needed. Workers take keys round robin
 * across owners, resolve without holding mu_, then answer every waiter that joined. All shared
 * state sits under mu_, and callbacks are answered or destroyed only after it is released. A key
 * stays in pending_ until its worker has answered it, and an owner entry lives while its pending
 * count is above zero.
 */
#include "rtc/ice/resolver_pool.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "rtc/ice/waiters.h"

namespace rtc::ice {

namespace {

// Made once: answering must not need an allocation, which may be what just failed.
const base::Error& closedError() {
  // Each error is a function-local static, so it is built once and then only referenced.
  static const base::Error kError = base::Error::make("cannot resolve host: resolver closed");
  return kError;
}
const base::Error& timedOutError() {
  static const base::Error kError = base::Error::make("cannot resolve host: timed out");
  return kError;
}
const base::Error& failedError() {
  static const base::Error kError = base::Error::make("cannot resolve host: lookup failed");
  return kError;
}

}  // namespace

// Touches each error once so the statics already exist before any lookup has to be answered.
ResolverPool::ResolverPool(Limits limits) : limits_(limits) {
  (void)closedError();
  (void)timedOutError();
  (void)failedError();
}

ResolverPool::~ResolverPool() {
  std::vector<Done> dropped;
  {
    std::lock_guard lock(mu_);
    // Set before the workers are woken, so a worker that finds nothing left to take returns
    // instead of waiting. Only queued keys are removed here; running ones stay and their workers
    // answer them before join returns.
    stopping_ = true;
    for (auto& [owner, queue] : owners_) {
      for (const Key& key : queue.queued) {
        auto it = pending_.find(key);
        for (auto& d : it->second.waiters) dropped.push_back(std::move(d));
        pending_.erase(it);
        --queue.pending;
      }
      queue.queued.clear();
    }
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
  // Dropped callers are answered only after every worker has stopped, and outside the lock.
  answerEach(dropped, closedError());
}

ResolverPool::Owner ResolverPool::newOwner() {
  static std::atomic<Owner> next{1};
  // Starts at 1, so no owner is 0; lastServed_ starts at 0 and therefore sorts before every real
  // owner.
  return next.fetch_add(1);
}

bool ResolverPool::lookup(Owner owner, std::shared_ptr<Resolver> resolver, const std::string& host,
                          uint16_t port, TimePoint deadline, Done done) {
  std::vector<Done> expired;
  bool accepted = [&] {
    std::lock_guard lock(mu_);
    if (stopping_) return false;
    // Expired lookups are collected under the lock but answered only after it is released, at the
    // end of lookup.
    dropExpired(Clock::now(), expired);
    Key key{owner, resolver.get(), host, port};
    // The same owner asking again through the same resolver for the same host and port joins the
    // existing lookup, and the later of the two deadlines is kept. Joining is allowed even when
    // the limits are reached.
    if (auto it = pending_.find(key); it != pending_.end()) {
      it->second.waiters.push_back(std::move(done));
      it->second.deadline = std::max(it->second.deadline, deadline);
      return true;
    }
    // The limits count distinct keys only, so joining callers never count against them.
    if (pending_.size() >= limits_.maxPending) return false;
    if (auto it = owners_.find(owner);
        it != owners_.end() && it->second.pending >= limits_.maxPendingPerOwner) {
      return false;
    }
    OwnerQueue& queue = owners_[owner];
    Lookup& l = pending_[key];
    l.resolver = std::move(resolver);
    l.waiters.push_back(std::move(done));
    l.deadline = deadline;
    queue.queued.push_back(key);
    ++queue.pending;
    // A worker for each lookup that could start now and finds none idle, up to the limit.
    while (workers_.size() < limits_.workers && runnable() > idle_) {
      try {
        workers_.emplace_back([this] {
          // The thread outlives anything one lookup throws.
          for (;;) {
            try {
              work();
              return;
            } catch (...) {
            }
          }
        });
      } catch (...) {
        // Out of threads: the workers there are will get to it; with none, refuse.
        if (workers_.empty()) {
          // Undoes the enqueue above in reverse order, so no key is left without a worker and the
          // caller sees a refusal; done is destroyed with the map entry.
          pending_.erase(key);
          queue.queued.pop_back();
          if (--queue.pending == 0) owners_.erase(owner);
          return false;
        }
        break;
      }
    }
    wake_.notify_one();
    return true;
  }();
  answerEach(expired, timedOutError());
  return accepted;
}

void ResolverPool::cancel(Owner owner) {
  std::vector<Done> dropped;
  {
    std::lock_guard lock(mu_);
    auto it = owners_.find(owner);
    if (it == owners_.end()) return;
    // Only queued keys are dropped. A running key still counts in pending, so the owner entry
    // survives until forget handles that lookup.
    for (const Key& key : it->second.queued) {
      auto l = pending_.find(key);
      for (auto& d : l->second.waiters) dropped.push_back(std::move(d));
      pending_.erase(l);
      --it->second.pending;
    }
    it->second.queued.clear();
    // The owner entry stays while a lookup of it runs, since forget looks it up when that lookup
    // ends.
    if (it->second.pending == 0) owners_.erase(it);
  }
  // Destroyed unanswered, outside the lock.
  dropped.clear();
}

void ResolverPool::dropExpired(TimePoint now, std::vector<Done>& expired) {
  for (auto it = owners_.begin(); it != owners_.end();) {
    OwnerQueue& queue = it->second;
    // Running keys have already left queued in takeNext, so only lookups that never started can
    // expire here.
    std::erase_if(queue.queued, [&](const Key& key) {
      auto l = pending_.find(key);
      if (l->second.deadline > now) return false;
      for (auto& d : l->second.waiters) expired.push_back(std::move(d));
      pending_.erase(l);
      --queue.pending;
      return true;
    });
    // Owners with nothing queued or running are removed so that takeNext and runnable never visit
    // them.
    it = queue.pending == 0 ? owners_.erase(it) : std::next(it);
  }
}

size_t ResolverPool::runnable() const {
  size_t n = 0;
  for (const auto& [owner, queue] : owners_) {
    if (queue.running < limits_.maxRunningPerOwner) {
      // Example: with maxRunningPerOwner 1, an owner running 1 with 3 queued adds 0, and an owner
      // running 0 with 3 queued adds 1, giving 1.
      n += std::min(queue.queued.size(), limits_.maxRunningPerOwner - queue.running);
    }
  }
  return n;
}

bool ResolverPool::takeNext(Key& key) {
  if (owners_.empty()) return false;
  // Round robin: the first owner after the one served last, wrapping around.
  auto start = owners_.upper_bound(lastServed_);
  for (size_t i = 0; i < owners_.size(); ++i, ++start) {
    if (start == owners_.end()) start = owners_.begin();
    OwnerQueue& queue = start->second;
    if (queue.running >= limits_.maxRunningPerOwner || queue.queued.empty()) continue;
    key = std::move(queue.queued.front());
    queue.queued.pop_front();
    ++queue.running;
    lastServed_ = start->first;
    return true;
  }
  return false;
}

void ResolverPool::forget(const Key& key) {
  auto it = owners_.find(std::get<0>(key));
  // Called after the key's pending_ entry is erased; its owner entry still exists because the
  // running lookup keeps pending above zero.
  --it->second.running;
  if (--it->second.pending == 0) owners_.erase(it);
}

void ResolverPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    std::vector<Done> expired;
    dropExpired(Clock::now(), expired);
    // Timed-out callers are answered before any new lookup starts, and the state is checked again
    // afterwards, since it may have changed while the lock was released.
    if (!expired.empty()) {
      lock.unlock();
      answerEach(expired, timedOutError());
      lock.lock();
      continue;
    }
    Key key;
    if (!takeNext(key)) {
      // Stops only when nothing is left to take, so once stopping_ is set a worker still finishes
      // its running lookup and drains what can start.
      if (stopping_) return;
      ++idle_;
      wake_.wait(lock);
      --idle_;
      continue;
    }
    // The resolver is copied out so that it stays alive during the call even though the key's
    // entry may gain waiters meanwhile.
    std::shared_ptr<Resolver> resolver = pending_.find(key)->second.resolver;
    lock.unlock();
    // Nothing a lookup throws (out of memory, say) may end the thread: every session of
    // the process shares it. The lookup fails instead.
    Addresses result = failedError();
    try {
      result = resolver->resolve(std::get<2>(key), std::get<3>(key));
    } catch (...) {
    }
    // Releases the resolver before locking again, so its destructor, if this was the last
    // reference, runs without mu_ held.
    resolver.reset();
    lock.lock();
    // Waiters that joined while the lookup ran are answered too.
    auto it = pending_.find(key);
    std::vector<Done> waiters = std::move(it->second.waiters);
    pending_.erase(it);
    forget(key);
    lock.unlock();
    answerEach(waiters, result);
    lock.lock();
    // The owner may have more queued, now runnable.
    wake_.notify_one();
  }
}

ResolverPool& ResolverPool::servers() {
  // A ticket's few servers are looked up side by side.
  static ResolverPool* pool = new ResolverPool(
      Limits{.workers = 2, .maxPending = 64, .maxPendingPerOwner = 16, .maxRunningPerOwner = 2});
  return *pool;
}

ResolverPool& ResolverPool::remoteNames() {
  // Like servers(), but each owner runs only one remote name at a time, so a session's unanswered
  // names hold at most one worker.
  static ResolverPool* pool = new ResolverPool(
      Limits{.workers = 4, .maxPending = 64, .maxPendingPerOwner = 8, .maxRunningPerOwner = 1});
  return *pool;
}

}  // namespace rtc::ice

#include "rtc/ice/resolver_pool.h"

#include <system_error>
#include <utility>

namespace rtc::ice {

ResolverPool::ResolverPool(Limits limits) : limits_(limits) {}

ResolverPool::~ResolverPool() {
  std::vector<Done> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    for (const Key& key : queue_) {
      auto it = pending_.find(key);
      for (auto& d : it->second.waiters) dropped.push_back(std::move(d));
      pending_.erase(it);
    }
    queue_.clear();
  }
  wake_.notify_all();
  for (auto& t : workers_) t.join();
  for (auto& d : dropped) d(base::Error::make("cannot resolve host: resolver closed"));
}

bool ResolverPool::lookup(std::shared_ptr<Resolver> resolver, const std::string& host,
                          uint16_t port, Origin origin, Done done) {
  std::lock_guard lock(mu_);
  if (stopping_) return false;
  Key key{resolver.get(), host, port};
  if (auto it = pending_.find(key); it != pending_.end()) {
    it->second.waiters.push_back(std::move(done));
    return true;
  }
  if (origin == Origin::kCandidate && pending_.size() >= limits_.maxPending) return false;
  Lookup& l = pending_[key];
  l.resolver = std::move(resolver);
  l.waiters.push_back(std::move(done));
  if (origin == Origin::kServer) {
    queue_.push_front(key);
  } else {
    queue_.push_back(key);
  }
  // The workers start with the first lookup, all of them, so how many threads the process
  // holds does not depend on how its lookups happened to overlap.
  while (workers_.size() < limits_.workers) {
    try {
      workers_.emplace_back([this] { work(); });
    } catch (const std::system_error&) {
      // Out of threads: the workers there are will get to it; with none, refuse.
      if (workers_.empty()) {
        pending_.erase(key);
        std::erase(queue_, key);
        return false;
      }
      break;
    }
  }
  wake_.notify_one();
  return true;
}

void ResolverPool::work() {
  std::unique_lock lock(mu_);
  for (;;) {
    wake_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
    if (queue_.empty()) return;  // stopping
    Key key = queue_.front();
    queue_.pop_front();
    std::shared_ptr<Resolver> resolver = pending_[key].resolver;
    lock.unlock();
    Addresses result = resolver->resolve(std::get<1>(key), std::get<2>(key));
    resolver.reset();
    lock.lock();
    // Waiters that joined while the lookup ran are answered too.
    auto it = pending_.find(key);
    std::vector<Done> waiters = std::move(it->second.waiters);
    pending_.erase(it);
    lock.unlock();
    for (auto& d : waiters) d(result);
    waiters.clear();
    lock.lock();
  }
}

ResolverPool& ResolverPool::shared() {
  static ResolverPool* pool = new ResolverPool(Limits{});
  return *pool;
}

}  // namespace rtc::ice

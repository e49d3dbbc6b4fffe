// Name lookups off the network thread on a few shared threads. getaddrinfo blocks, for
// seconds where a name goes unanswered (an mDNS name nobody claims), so the work is kept
// apart and bounded: names from our own configuration and names a remote peer chose use
// separate pools; within a pool each owner (one ICE session) has few lookups running and
// owners take turns, so one session's slow names hold few workers (one for remote names);
// the lookups queued or running are capped per owner and in all; a name asked for again
// while its lookup is pending joins that lookup. A lookup still queued at its deadline is
// dropped with an error; the owner answers its own callers at the deadline whatever the
// pool does.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "base/result.h"
#include "rtc/ice/resolver.h"

namespace rtc::ice {

class ResolverPool {
 public:
  using Addresses = base::Result<std::vector<asio::ip::address>>;
  using Done = std::function<void(Addresses)>;
  using Owner = uint64_t;

  struct Limits {
    size_t workers = 2;  // threads at most, started as lookups need them
    // Distinct lookups queued or running, in all and per owner; beyond them lookups are
    // refused.
    size_t maxPending = 64;
    size_t maxPendingPerOwner = 8;
    // Lookups of one owner running at once.
    size_t maxRunningPerOwner = 1;
  };

  explicit ResolverPool(Limits limits);
  // Lookups not yet started end with an error; running ones are waited for.
  ~ResolverPool();
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  // A fresh owner token, unique in the process.
  static Owner newOwner();

  // Resolves host:port through `resolver` for `owner`; `done` runs once, on a worker
  // thread, with the addresses or an error (also when the lookup was still queued at
  // `deadline`). False (and `done` never runs) when the lookup was refused.
  bool lookup(Owner owner, std::shared_ptr<Resolver> resolver, const std::string& host,
              uint16_t port, TimePoint deadline, Done done);
  // Drops `owner`'s lookups that have not started; their callbacks never run. A running
  // one finishes and is answered.
  void cancel(Owner owner);

  // The process's pools, never destroyed so that exit never waits for a slow lookup:
  // names of our own STUN and TURN servers, and names remote peers sent.
  static ResolverPool& servers();
  static ResolverPool& remoteNames();

 private:
  using Key = std::tuple<Owner, Resolver*, std::string, uint16_t>;
  struct Lookup {
    std::shared_ptr<Resolver> resolver;
    std::vector<Done> waiters;
    TimePoint deadline{};
  };
  struct OwnerQueue {
    std::deque<Key> queued;
    size_t pending = 0;  // queued or running
    size_t running = 0;
  };

  void work();
  // The next lookup a worker may start (its owner may run one more), owners in turn.
  bool takeNext(Key& key);
  // Removes queued lookups whose deadline has passed; their waiters go to `expired`.
  void dropExpired(TimePoint now, std::vector<Done>& expired);
  void forget(const Key& key);
  // Lookups that could start now.
  size_t runnable() const;

  const Limits limits_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<Key, Lookup> pending_;  // queued or running
  std::map<Owner, OwnerQueue> owners_;
  Owner lastServed_ = 0;
  std::vector<std::thread> workers_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace rtc::ice

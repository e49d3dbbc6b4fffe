// Name lookups off the network thread on a few shared threads. getaddrinfo blocks, and the
// names may come from the remote peer, so the work is bounded: a fixed number of workers,
// a cap on the lookups queued or running, and a name asked for again while its lookup is
// pending joins that lookup instead of starting another.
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

  struct Limits {
    size_t workers = 2;
    // Distinct lookups queued or running; candidate names beyond it are refused.
    size_t maxPending = 64;
  };
  // Server names come from our own configuration: they skip the queue and the cap, so
  // names a remote peer sends cannot hold them up.
  enum class Origin { kServer, kCandidate };

  explicit ResolverPool(Limits limits);
  // Lookups not yet started end with an error; running ones are waited for.
  ~ResolverPool();
  ResolverPool(const ResolverPool&) = delete;
  ResolverPool& operator=(const ResolverPool&) = delete;

  // Resolves host:port through `resolver`; `done` runs once, on a worker thread. False (and
  // `done` never runs) when the lookup was refused.
  bool lookup(std::shared_ptr<Resolver> resolver, const std::string& host, uint16_t port,
              Origin origin, Done done);

  // The process's pool. Never destroyed, so that exit never waits for a slow lookup.
  static ResolverPool& shared();

 private:
  using Key = std::tuple<Resolver*, std::string, uint16_t>;
  struct Lookup {
    std::shared_ptr<Resolver> resolver;
    std::vector<Done> waiters;
  };

  void work();

  const Limits limits_;
  std::mutex mu_;
  std::condition_variable wake_;
  std::map<Key, Lookup> pending_;  // queued or running
  std::deque<Key> queue_;          // not yet started
  std::vector<std::thread> workers_;
  bool stopping_ = false;
};

}  // namespace rtc::ice

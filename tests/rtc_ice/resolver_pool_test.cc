#include "rtc/ice/resolver_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

// Holds every lookup until released; counts calls per name and the most at once.
class GatedResolver final : public Resolver {
 public:
  base::Result<std::vector<asio::ip::address>> resolve(const std::string& host, uint16_t) override {
    std::unique_lock lock(mu_);
    ++calls_[host];
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --running_;
    if (host == "fails.local") return base::Error::make("cannot resolve host: no address");
    return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitRunning(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 5s, [&] { return running_ >= n; });
  }
  int calls(const std::string& host) {
    std::lock_guard lock(mu_);
    return calls_[host];
  }
  int maxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  int running_ = 0;
  int maxRunning_ = 0;
  bool open_ = false;
};

struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<bool>> got;  // per name: ok or not, per callback
  int total = 0;

  ResolverPool::Done sink(std::string name) {
    return [this, name](ResolverPool::Addresses r) {
      std::lock_guard lock(mu);
      got[name].push_back(r.ok());
      ++total;
      cv.notify_all();
    };
  }
  bool waitTotal(int n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return total >= n; });
  }
};

TEST(ResolverPool, MergesRepeatedNamesAndRunsFewAtOnce) {
  auto resolver = std::make_shared<GatedResolver>();
  Results results;
  {
    ResolverPool pool({.workers = 2, .maxPending = 8});
    using Origin = ResolverPool::Origin;
    for (int i = 0; i < 5; ++i) {
      ASSERT_TRUE(pool.lookup(resolver, "same.local", 9, Origin::kCandidate, results.sink("same")));
    }
    for (const char* name : {"a.local", "b.local", "fails.local"}) {
      ASSERT_TRUE(pool.lookup(resolver, name, 9, Origin::kCandidate, results.sink(name)));
    }
    ASSERT_TRUE(resolver->waitRunning(2));
    resolver->open();
    ASSERT_TRUE(results.waitTotal(8));
  }
  EXPECT_EQ(resolver->calls("same.local"), 1);
  EXPECT_EQ(results.got["same"], std::vector<bool>(5, true));
  EXPECT_EQ(results.got["fails.local"], std::vector<bool>{false});
  EXPECT_EQ(resolver->maxRunning(), 2);
}

TEST(ResolverPool, RefusesCandidateNamesBeyondTheCapButNotServers) {
  auto resolver = std::make_shared<GatedResolver>();
  Results results;
  {
    ResolverPool pool({.workers = 1, .maxPending = 3});
    using Origin = ResolverPool::Origin;
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.lookup(resolver, "x" + std::to_string(i) + ".local", 9, Origin::kCandidate,
                              results.sink("candidate")));
    }
    EXPECT_FALSE(pool.lookup(resolver, "x9.local", 9, Origin::kCandidate, results.sink("refused")));
    // A name already pending still joins its lookup.
    EXPECT_TRUE(pool.lookup(resolver, "x2.local", 9, Origin::kCandidate, results.sink("joined")));
    EXPECT_TRUE(
        pool.lookup(resolver, "turn.example", 3478, Origin::kServer, results.sink("server")));
    ASSERT_TRUE(resolver->waitRunning(1));
    resolver->open();
    ASSERT_TRUE(results.waitTotal(5));
  }
  EXPECT_EQ(results.got.count("refused"), 0u);
  EXPECT_EQ(results.got["joined"].size(), 1u);
  EXPECT_EQ(results.got["server"].size(), 1u);
  EXPECT_EQ(resolver->calls("x2.local"), 1);
}

// Closing the pool answers the lookups that never started and waits for the running one.
TEST(ResolverPool, ClosingEndsQueuedLookups) {
  auto resolver = std::make_shared<GatedResolver>();
  Results results;
  std::thread opener;
  {
    ResolverPool pool({.workers = 1, .maxPending = 8});
    using Origin = ResolverPool::Origin;
    ASSERT_TRUE(pool.lookup(resolver, "first.local", 9, Origin::kCandidate, results.sink("first")));
    ASSERT_TRUE(resolver->waitRunning(1));
    ASSERT_TRUE(
        pool.lookup(resolver, "queued.local", 9, Origin::kCandidate, results.sink("queued")));
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      resolver->open();
    });
  }
  opener.join();
  EXPECT_EQ(results.got["first"], std::vector<bool>{true});
  EXPECT_EQ(results.got["queued"], std::vector<bool>{false});
  EXPECT_EQ(resolver->calls("queued.local"), 0);
}

}  // namespace
}  // namespace rtc::ice

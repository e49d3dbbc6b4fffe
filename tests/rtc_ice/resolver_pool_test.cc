/*
 * These tests drive ResolverPool with a GatedResolver, which holds lookups until it is opened, and
 * a Results collector, which records whether each callback got addresses, per name. Each test
 * queues lookups, waits until a known number are held inside the resolver, opens the gate, then
 * waits for a known total of callbacks before the pool leaves scope. The resolver's counters
 * (calls per name, most running at once) show what reached the resolver. The callbacks show what
 * the pool answered itself.
 */
#include "rtc/ice/resolver_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>
#include <string>

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

// Holds lookups of the gated names until released (all of them by default, as an mDNS
// name nobody answers holds getaddrinfo); counts calls per name and the most at once.
class GatedResolver final : public Resolver {
 public:
  // Names in fast skip the gate. The default empty set makes every name wait for open().
  explicit GatedResolver(std::set<std::string> fast = {}) : fast_(std::move(fast)) {}

  // The call and the running count are recorded and announced before waiting, so waitRunning sees
  // a lookup while it is still held. The port is ignored.
  base::Result<std::vector<asio::ip::address>> resolve(const std::string& host, uint16_t) override {
    std::unique_lock lock(mu_);
    ++calls_[host];
    ++running_;
    maxRunning_ = std::max(maxRunning_, running_);
    cv_.notify_all();
    // open_ never goes back to false, so once opened every later lookup passes straight through.
    if (!fast_.count(host)) cv_.wait(lock, [&] { return open_; });
    --running_;
    // Failing and throwing names still wait at the gate first, so they hold a running slot like
    // any other lookup.
    if (host == "fails.local") return base::Error::make("cannot resolve host: no address");
    if (host == "throws.local") throw std::bad_alloc();
    return std::vector<asio::ip::address>{asio::ip::make_address("192.0.2.1")};
  }
  void open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  bool waitRunning(int n) {
    std::unique_lock lock(mu_);
    // Gives false after five seconds, so a test fails instead of hanging.
    return cv_.wait_for(lock, 5s, [&] { return running_ >= n; });
  }
  int calls(const std::string& host) {
    std::lock_guard lock(mu_);
    // operator[] yields zero for a name never resolved, which the tests use to show that a lookup
    // never started.
    return calls_[host];
  }
  int maxRunning() {
    std::lock_guard lock(mu_);
    return maxRunning_;
  }

 private:
  const std::set<std::string> fast_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> calls_;
  int running_ = 0;
  // The highest value running_ has reached, checked against the per-owner running cap.
  int maxRunning_ = 0;
  bool open_ = false;
};

struct Results {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::string, std::vector<bool>> got;  // per name: ok or not, per callback
  int total = 0;

  // Each callback captures this. Every test declares its Results outside the pool's scope, so it
  // outlives the pool.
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
  bool waitFor(const std::string& name) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] { return got.count(name) > 0; });
  }
};

// An hour ahead, so no lookup in these tests expires unless it is given an explicit earlier
// deadline.
const TimePoint kLater = Clock::now() + 1h;

TEST(ResolverPool, MergesRepeatedNamesAndRunsAFewLookupsPerOwnerAtATime) {
  for (size_t perOwner : {1u, 2u}) {
    SCOPED_TRACE(perOwner);
    auto resolver = std::make_shared<GatedResolver>();
    Results results;
    {
      ResolverPool pool(
          {.workers = 3, .maxPending = 8, .maxPendingPerOwner = 8, .maxRunningPerOwner = perOwner});
      const auto owner = ResolverPool::newOwner();
      for (int i = 0; i < 5; ++i) {
        // Five lookups of one name by one owner: the test expects one resolver call and five
        // successful callbacks.
        ASSERT_TRUE(pool.lookup(owner, resolver, "same.local", 9, kLater, results.sink("same")));
      }
      for (const char* name : {"a.local", "b.local", "fails.local", "throws.local"}) {
        ASSERT_TRUE(pool.lookup(owner, resolver, name, 9, kLater, results.sink(name)));
      }
      // There are five distinct names and three workers, so only the per-owner cap keeps the held
      // count at perOwner.
      ASSERT_TRUE(resolver->waitRunning(static_cast<int>(perOwner)));
      resolver->open();
      // 9 = five callbacks for same.local plus one for each of the four other names.
      ASSERT_TRUE(results.waitTotal(9));
    }
    EXPECT_EQ(resolver->calls("same.local"), 1);
    EXPECT_EQ(results.got["same"], std::vector<bool>(5, true));
    EXPECT_EQ(results.got["fails.local"], std::vector<bool>{false});
    // A lookup that throws fails alone; the worker goes on to the next.
    EXPECT_EQ(results.got["throws.local"], std::vector<bool>{false});
    EXPECT_EQ(results.got["b.local"], std::vector<bool>{true});
    EXPECT_EQ(resolver->maxRunning(), static_cast<int>(perOwner));
  }
}

// A session whose names hang holds one worker; the other sessions' lookups go on
// through the others, however many of its names are queued first.
TEST(ResolverPool, OneOwnersStuckNamesDoNotHoldUpAnother) {
  // Only quick.local bypasses the gate. Every slow name blocks until open().
  auto resolver = std::make_shared<GatedResolver>(std::set<std::string>{"quick.local"});
  Results results;
  {
    ResolverPool pool({.workers = 2, .maxPending = 16, .maxPendingPerOwner = 8});
    const auto hostile = ResolverPool::newOwner();
    const auto other = ResolverPool::newOwner();
    for (int i = 0; i < 6; ++i) {
      ASSERT_TRUE(pool.lookup(hostile, resolver, "slow" + std::to_string(i) + ".local", 9, kLater,
                              results.sink("slow")));
    }
    // The later check that slow1.local was never called shows the hostile owner holds only one of
    // the two workers with these options.
    ASSERT_TRUE(resolver->waitRunning(1));
    ASSERT_TRUE(pool.lookup(other, resolver, "quick.local", 9, kLater, results.sink("quick")));
    ASSERT_TRUE(results.waitFor("quick"));
    EXPECT_EQ(results.got["quick"], std::vector<bool>{true});
    EXPECT_EQ(resolver->calls("slow1.local"), 0);
    resolver->open();
    // 7 = six slow callbacks plus the quick one.
    ASSERT_TRUE(results.waitTotal(7));
  }
}

TEST(ResolverPool, RefusesLookupsBeyondTheCaps) {
  auto resolver = std::make_shared<GatedResolver>();
  Results results;
  {
    // The pool allows 4 pending lookups and each owner 3, so the first owner's three leave one
    // pool place.
    ResolverPool pool({.workers = 1, .maxPending = 4, .maxPendingPerOwner = 3});
    const auto first = ResolverPool::newOwner();
    const auto second = ResolverPool::newOwner();
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(pool.lookup(first, resolver, "x" + std::to_string(i) + ".local", 9, kLater,
                              results.sink("first")));
    }
    // The owner's cap, then the pool's.
    EXPECT_FALSE(pool.lookup(first, resolver, "x9.local", 9, kLater, results.sink("refused")));
    // Takes the pool's fourth and last place.
    EXPECT_TRUE(pool.lookup(second, resolver, "y0.local", 9, kLater, results.sink("second")));
    // Refused by the pool cap even though this owner has only one pending.
    EXPECT_FALSE(pool.lookup(second, resolver, "y1.local", 9, kLater, results.sink("refused")));
    // A name already pending still joins its lookup.
    EXPECT_TRUE(pool.lookup(first, resolver, "x2.local", 9, kLater, results.sink("joined")));
    ASSERT_TRUE(resolver->waitRunning(1));
    resolver->open();
    // 5 = three for first, one for second, one joined onto x2.local.
    ASSERT_TRUE(results.waitTotal(5));
  }
  EXPECT_EQ(results.got.count("refused"), 0u);
  EXPECT_EQ(results.got["joined"].size(), 1u);
  EXPECT_EQ(results.got["second"].size(), 1u);
  // The joined lookup shared the running one: two callbacks, one resolver call.
  EXPECT_EQ(resolver->calls("x2.local"), 1);
}

// A lookup still queued at its deadline fails without ever starting, and no longer counts
// against the caps.
TEST(ResolverPool, QueuedLookupsPastTheirDeadlineFailUnstarted) {
  auto resolver = std::make_shared<GatedResolver>();
  Results results;
  {
    ResolverPool pool({.workers = 1, .maxPending = 2, .maxPendingPerOwner = 2});
    const auto owner = ResolverPool::newOwner();
    ASSERT_TRUE(pool.lookup(owner, resolver, "stuck.local", 9, kLater, results.sink("stuck")));
    ASSERT_TRUE(resolver->waitRunning(1));
    // A deadline of now is already past when checked. stuck.local holds the only worker, so
    // late.local stays queued.
    ASSERT_TRUE(pool.lookup(owner, resolver, "late.local", 9, Clock::now(), results.sink("late")));
    // The next lookup finds it expired: answered, and its place is free again.
    EXPECT_TRUE(pool.lookup(owner, resolver, "next.local", 9, kLater, results.sink("next")));
    ASSERT_TRUE(results.waitFor("late"));
    EXPECT_EQ(results.got["late"], std::vector<bool>{false});
    resolver->open();
    // 3 = stuck, late, next.
    ASSERT_TRUE(results.waitTotal(3));
  }
  EXPECT_EQ(resolver->calls("late.local"), 0);
  EXPECT_EQ(results.got["next"], std::vector<bool>{true});
}

// Closing the pool answers the lookups that never started and waits for the running one;
// cancelling an owner forgets its queued lookups without an answer.
TEST(ResolverPool, ClosingEndsAndCancellingDropsQueuedLookups) {
  auto resolver = std::make_shared<GatedResolver>();
  Results results;
  // Declared outside the pool's scope and joined after it. The pool's destructor waits on
  // first.local, which only finishes when this thread opens the gate 50 ms later.
  std::thread opener;
  {
    ResolverPool pool({.workers = 1, .maxPending = 8, .maxPendingPerOwner = 8});
    const auto owner = ResolverPool::newOwner();
    const auto cancelled = ResolverPool::newOwner();
    ASSERT_TRUE(pool.lookup(owner, resolver, "first.local", 9, kLater, results.sink("first")));
    ASSERT_TRUE(resolver->waitRunning(1));
    ASSERT_TRUE(pool.lookup(owner, resolver, "queued.local", 9, kLater, results.sink("queued")));
    ASSERT_TRUE(
        pool.lookup(cancelled, resolver, "gone.local", 9, kLater, results.sink("cancelled")));
    // Cancelled before the pool closes, so gone.local never gets a callback.
    pool.cancel(cancelled);
    opener = std::thread([&] {
      std::this_thread::sleep_for(50ms);
      resolver->open();
    });
  }
  opener.join();
  EXPECT_EQ(results.got["first"], std::vector<bool>{true});
  // queued.local never started and is answered with a failure when the pool closes.
  EXPECT_EQ(results.got["queued"], std::vector<bool>{false});
  EXPECT_EQ(results.got.count("cancelled"), 0u);
  EXPECT_EQ(resolver->calls("queued.local"), 0);
  EXPECT_EQ(resolver->calls("gone.local"), 0);
}

}  // namespace
}  // namespace rtc::ice

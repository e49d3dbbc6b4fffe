#include "tools/quillop-device-sim/worker_pool.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace devsim {
namespace {

using namespace std::chrono_literals;

// Waits (polling) until `done` holds; false after a deadline far past any scheduling delay.
template <typename F>
bool eventually(F done) {
  for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(1ms)) {
    if (done()) return true;
  }
  return done();
}

TEST(WorkerPool, AJobWaitingOnALaterOneDoesNotHoldItUpAndFinishedThreadsAreReused) {
  WorkerPool pool;
  std::promise<void> second;
  std::promise<std::thread::id> firstRanOn;
  auto firstDone = firstRanOn.get_future();
  pool.run([&, released = second.get_future().share()] {
    released.wait();  // only the second job releases it: run one after the other, both hang
    firstRanOn.set_value(std::this_thread::get_id());
  });
  pool.run([&] { second.set_value(); });
  ASSERT_EQ(firstDone.wait_for(10s), std::future_status::ready);
  const std::thread::id first = firstDone.get();
  ASSERT_TRUE(eventually([&] { return pool.idleThreads() == 2; }));
  EXPECT_EQ(pool.threads(), 2u);

  // Two idle threads, three jobs at once: both are reused and one more starts.
  std::promise<void> gate;
  auto open = gate.get_future().share();
  std::promise<std::thread::id> ran[3];
  for (auto& r : ran) {
    pool.run([&r, open] {
      r.set_value(std::this_thread::get_id());
      open.wait();
    });
  }
  EXPECT_EQ(pool.threads(), 3u);
  EXPECT_EQ(pool.idleThreads(), 0u);
  gate.set_value();
  bool firstReused = false;
  for (auto& r : ran) firstReused |= r.get_future().get() == first;
  EXPECT_TRUE(firstReused);
}

TEST(WorkerPool, IdleThreadsEndAfterTheIdleTimeAndWithThePool) {
  {
    WorkerPool pool(20ms);
    pool.run([] {});
    pool.run([] {});
    EXPECT_TRUE(eventually([&] { return pool.threads() == 0; }));
  }
  std::weak_ptr<int> held;
  auto pool = std::make_unique<WorkerPool>(1h);
  {
    auto object = std::make_shared<int>(1);
    held = object;
    pool->run([object] {});
  }
  // What a finished job captured goes with it, not with the thread.
  EXPECT_TRUE(eventually([&] { return held.expired() && pool->idleThreads() == 1; }));
  pool.reset();  // an idle thread of an hour ends now; the sanitizers see it go
}

}  // namespace
}  // namespace devsim

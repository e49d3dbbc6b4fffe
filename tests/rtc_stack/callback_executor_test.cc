#include "rtc/datachannel/callback_executor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "base/sync.h"
#include "tests/rtc_stack/pc_harness.h"

namespace rtc {
namespace {

using testing::waitUntil;

size_t threadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

// Released (from outside or from a callback), the executor delivers everything posted
// before, in order, then its thread ends by itself; shutdown() still works after.
TEST(CallbackExecutor, ReleasedDeliversWhatWasPostedThenEnds) {
  // A sanitizer's runtime may start a thread of its own with the first thread made: make
  // that happen before counting.
  std::thread([] {}).join();
  for (const bool fromCallback : {false, true}) {
    SCOPED_TRACE(fromCallback);
    const size_t before = threadCount();
    CallbackExecutor events;
    std::mutex mu;
    std::vector<int> order;
    base::Notification go;
    auto record = [&](int i) {
      std::lock_guard lock(mu);
      order.push_back(i);
    };
    events.post([&] {
      go.waitFor(std::chrono::seconds(20));
      if (fromCallback) events.release();
      record(0);
    });
    events.post([&] { record(1); });
    if (!fromCallback) events.release();
    go.notify();
    ASSERT_TRUE(waitUntil([&] {
      std::lock_guard lock(mu);
      return order.size() == 2;
    }));
    // Its thread ends without a shutdown().
    EXPECT_TRUE(waitUntil([&] { return threadCount() <= before; }));
    events.shutdown();
    EXPECT_EQ(order, (std::vector<int>{0, 1}));
  }
}

// An executor whose last owner goes inside its own callback ends on a detached thread. A
// process about to exit can wait for that thread, and then sees everything the callback did.
TEST(CallbackExecutor, WaitingForAllThreadsCoversADetachedOne) {
  bool finished = false;
  base::Notification ownerDropped;
  auto events = std::make_shared<CallbackExecutor>();
  events->post([&, owner = events]() mutable {
    ownerDropped.waitFor(std::chrono::seconds(20));
    owner.reset();  // the last owner: the executor is destroyed on its own thread
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    finished = true;
  });
  events.reset();
  ownerDropped.notify();
  EXPECT_TRUE(CallbackExecutor::waitForAllThreads(std::chrono::seconds(20)));
  EXPECT_TRUE(finished);
}

// A callback that throws (out of memory, say) is reported to the owner, and the callbacks
// after it still arrive.
TEST(CallbackExecutor, AThrowingCallbackIsReportedAndDeliveryGoesOn) {
  CallbackExecutor events;
  std::mutex mu;
  std::vector<std::string> seen;
  auto record = [&](std::string what) {
    std::lock_guard lock(mu);
    seen.push_back(std::move(what));
  };
  events.onFailure([&] { record("failed"); });
  events.post([] { throw std::bad_alloc(); });
  events.post([] { throw std::runtime_error("handler"); });
  events.post([&] { record("after"); });
  ASSERT_TRUE(waitUntil([&] {
    std::lock_guard lock(mu);
    return seen.size() == 3;
  }));
  events.shutdown();
  EXPECT_EQ(seen, (std::vector<std::string>{"failed", "failed", "after"}));
}

}  // namespace
}  // namespace rtc

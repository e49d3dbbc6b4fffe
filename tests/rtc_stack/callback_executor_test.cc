#include "rtc/datachannel/callback_executor.h"

#include <gtest/gtest.h>

#include <filesystem>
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

}  // namespace
}  // namespace rtc

#include "rtc/peer_connection/network_thread.h"

#include <gtest/gtest.h>

#include <boost/asio/steady_timer.hpp>

#include "tests/rtc_stack/pc_harness.h"

namespace rtc {
namespace {

using testing::waitUntil;

std::thread::id callerOf(NetworkThread& network) {
  return network.call([] { return std::this_thread::get_id(); });
}

// A released loop ends once its work is done; later calls run on their callers instead of
// waiting for a thread that has gone.
TEST(NetworkThread, ReleasedLoopEndsAfterItsWorkAndCallsStillReturn) {
  NetworkThread network;
  network.start();
  EXPECT_NE(callerOf(network), std::this_thread::get_id());

  // Outstanding work keeps the released loop alive until it is done.
  boost::asio::steady_timer timer(network.io(), std::chrono::milliseconds(200));
  std::atomic<bool> fired{false};
  timer.async_wait([&](const boost::system::error_code&) { fired = true; });
  network.release();
  network.release();
  EXPECT_TRUE(waitUntil([&] { return callerOf(network) == std::this_thread::get_id(); }));
  EXPECT_TRUE(fired);
  // A nested call on a finished loop runs there too.
  EXPECT_EQ(network.call([&] { return callerOf(network); }), std::this_thread::get_id());
  network.stop(std::chrono::milliseconds(0));
  network.stop(std::chrono::milliseconds(0));
}

TEST(NetworkThread, ReleasedFromItsOwnThreadIsJoinedByTheDestructor) {
  NetworkThread network;
  network.start();
  network.post([&network] { network.release(); });
  EXPECT_TRUE(waitUntil([&] { return callerOf(network) == std::this_thread::get_id(); }));
}

}  // namespace
}  // namespace rtc

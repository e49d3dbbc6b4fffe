/*
 * Exercises cancelable contexts and the synchronization primitives that wait on them. Contexts
 * form a tree: ending a parent ends every child, a child keeps the earlier of its own and its
 * parent's deadline, and each ending fixes one error whose identity and text the tests compare.
 * Done callbacks, Notification with waitAny, and the bounded Channel are checked for how they
 * block, time out and wake when a context ends or a channel closes.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/sync.h"

using namespace std::chrono_literals;
using base::Context;

TEST(Context, CancelEndsChildrenWithCanceledText) {
  auto [parent, cancelParent] = Context::withCancel(Context::background());
  auto [child, cancelChild] = Context::withTimeout(parent, 1h);
  EXPECT_FALSE(child->done());
  cancelParent();
  EXPECT_TRUE(child->done());
  EXPECT_TRUE(child->err().is(base::errCanceled()));
  EXPECT_EQ(child->err().text(), "context canceled");
  cancelChild();  // a second end changes nothing
  EXPECT_TRUE(child->err().is(base::errCanceled()));
}

TEST(Context, DeadlineEndsWaitersWithDeadlineText) {
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 30ms);
  auto start = base::Clock::now();
  EXPECT_TRUE(ctx->waitUntil());
  // At least the full 30ms must have passed, so waitUntil cannot have returned before the deadline
  // fired.
  EXPECT_GE(base::Clock::now() - start, 30ms);
  EXPECT_EQ(ctx->err().text(), "context deadline exceeded");
}

TEST(Context, ChildTakesEarlierParentDeadline) {
  auto [parent, c1] = Context::withTimeout(Context::background(), 20ms);
  auto [child, c2] = Context::withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline().has_value());
  // The 1h timeout loses to the parent's 20ms deadline, so both report the same time point and the
  // child ends after about 20ms.
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  EXPECT_TRUE(child->waitFor(5s));
  EXPECT_TRUE(child->err().is(base::errDeadlineExceeded()));
}

TEST(Context, OnDoneRunsOnceAndRegistrationUnhooks) {
  auto [ctx, cancel] = Context::withCancel(Context::background());
  int runs = 0, dropped = 0;
  auto reg = ctx->onDone([&] { ++runs; });
  {
    // The registration is destroyed at the end of this block, which unhooks its callback, so
    // dropped stays 0 after cancel.
    auto gone = ctx->onDone([&] { ++dropped; });
  }
  cancel();
  // Canceling twice still runs the remaining callback only once.
  cancel();
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(dropped, 0);
  int late = 0;
  auto after = ctx->onDone([&] { ++late; });  // already ended: runs at once
  EXPECT_EQ(late, 1);
}

TEST(Sync, WaitAnyReturnsFirstReadyOrTimesOut) {
  base::Notification a, b;
  // Neither notification is set, so the 10ms wait returns no index.
  EXPECT_FALSE(base::waitAny({&a, &b}, base::Clock::now() + 10ms).has_value());
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    b.notify();
  });
  // Waits without a deadline; b is index 1 in the list.
  EXPECT_EQ(base::waitAny({&a, &b}), 1u);
  t.join();
  // notify reports true only the first time it sets the notification.
  EXPECT_TRUE(a.notify());
  EXPECT_FALSE(a.notify());
  // With both set, waitAny returns index 0.
  EXPECT_EQ(base::waitAny({&a, &b}), 0u);
}

TEST(Sync, ChannelOfferIsBoundedAndSendBlocksUntilRoom) {
  base::Channel<int> ch(1);
  EXPECT_TRUE(ch.tryOffer(1));
  EXPECT_FALSE(ch.tryOffer(2));  // full: never blocks
  auto [ctx, cancel] = Context::withTimeout(Context::background(), 20ms);
  // The single slot is still held by 1, so send blocks until the 20ms deadline and returns that
  // error.
  EXPECT_TRUE(ch.send(ctx, 3).is(base::errDeadlineExceeded()));

  std::thread consumer([&] {
    std::this_thread::sleep_for(10ms);
    EXPECT_EQ(ch.tryReceive(), 1);
  });
  // Blocks until the consumer frees the slot after about 10ms; an empty error means the send
  // succeeded.
  EXPECT_FALSE(ch.send(Context::background(), 4));
  consumer.join();
  EXPECT_EQ(ch.receive(Context::background()), 4);
}

TEST(Sync, ChannelReceiveEndsOnContextOrClose) {
  base::Channel<std::string> ch(4);
  auto [ctx, cancel] = Context::withCancel(Context::background());
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(10ms);
    c();
  });
  EXPECT_FALSE(ch.receive(ctx).has_value());
  t.join();
  EXPECT_TRUE(ch.tryOffer("x"));
  ch.close();
  // After close, new offers are refused even though the channel has room.
  EXPECT_FALSE(ch.tryOffer("y"));
  EXPECT_EQ(ch.receive(Context::background()), "x");  // drained before the end
  EXPECT_FALSE(ch.receive(Context::background()).has_value());
}

TEST(Sync, ManyWaitersAllWake) {
  base::Notification n;
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  // Each thread blocks on the same notification; the comma expression counts a thread only after
  // its wait returns.
  for (int i = 0; i < 8; ++i) ts.emplace_back([&] { n.waitUntil(), ++woke; });
  std::this_thread::sleep_for(5ms);
  n.notify();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke.load(), 8);
}

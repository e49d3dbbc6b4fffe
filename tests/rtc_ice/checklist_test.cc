#include <gtest/gtest.h>

#include "rtc/ice/checklist.h"
#include "rtc/ice/priority.h"

namespace rtc::ice {
namespace {

auto always = [](size_t) { return true; };

TEST(CheckList, OrdersByPriorityAndUnfreezesByFoundation) {
  CheckList list;
  // Two pairs share foundation "a"; "b" is its own.
  auto hi = *list.add(0, 0, 300, 300, "a", true);
  auto lo = *list.add(1, 0, 200, 300, "a", true);
  auto other = *list.add(2, 0, 100, 300, "b", true);
  EXPECT_EQ(list.add(0, 0, 1, 1, "z", true), hi);  // same local/remote: no second pair

  // All start Frozen; the best pair of each foundation is checked, the rest of "a" waits.
  EXPECT_EQ(list.next(always, true), hi);
  EXPECT_EQ(list.next(always, true), other);
  EXPECT_EQ(list.next(always, true), std::nullopt);  // "lo" shares "a" with an in-progress
  list.succeeded(hi);
  EXPECT_EQ(list[lo].state, PairState::kWaiting);
  EXPECT_EQ(list.next(always, true), lo);
}

TEST(CheckList, TriggeredChecksGoFirstAndReadinessGates) {
  CheckList list;
  auto a = *list.add(0, 0, 500, 500, "a", true);
  auto b = *list.add(1, 0, 100, 100, "b", true);
  list.trigger(b);
  bool bReady = false;
  auto ready = [&](size_t i) { return i != b || bReady; };
  EXPECT_EQ(list.next(ready, true), a);  // b is not ready yet
  bReady = true;
  EXPECT_EQ(list.next(ready, false), b);  // triggered checks run even without ordinary ones
  EXPECT_FALSE(list.hasWork(always, false));
  list.failed(b);
  list.trigger(b);  // a failed pair can be retried
  EXPECT_EQ(list[b].state, PairState::kWaiting);
}

TEST(CheckList, ValidPendingAndFailedQueries) {
  CheckList list;
  EXPECT_TRUE(list.allFailed());
  auto a = *list.add(0, 0, 500, 500, "a", true);
  auto b = *list.add(1, 0, 100, 100, "b", true);
  EXPECT_FALSE(list.bestValid());
  list.succeeded(b);
  EXPECT_EQ(list.bestValid(), b);
  EXPECT_TRUE(list.pendingAbove(list[b].priority));  // "a" is better and still frozen
  list.failed(a);
  EXPECT_FALSE(list.pendingAbove(list[b].priority));
  EXPECT_FALSE(list.allFailed());
  list.failed(b);
  EXPECT_TRUE(list.allFailed());
}

TEST(CheckList, RoleChangeRecomputesPairPriority) {
  CheckList list;
  auto p = *list.add(0, 0, 1000, 10, "a", true);
  EXPECT_EQ(list[p].priority, pairPriority(1000, 10));
  list.setControlling(false);
  EXPECT_EQ(list[p].priority, pairPriority(10, 1000));
  list.setRemotePriority(0, 2000, false);
  EXPECT_EQ(list[p].priority, pairPriority(2000, 1000));
}

TEST(CheckList, StopsAtItsLimit) {
  CheckList list;
  for (size_t i = 0; i < CheckList::kMaxPairs; ++i) ASSERT_TRUE(list.add(i, 0, 1, 1, "f", true));
  EXPECT_FALSE(list.add(CheckList::kMaxPairs, 0, 1, 1, "f", true));
}

}  // namespace
}  // namespace rtc::ice

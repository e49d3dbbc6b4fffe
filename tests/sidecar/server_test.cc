/*
 * Tests the session table of `Server`: registering, looking up and removing sessions, `closeAll`,
 * and the fallback context. `FakeSession` counts its closes and checks whether the table's mutex
 * was free during each close. `MeetingSession` makes each close wait until a set number of closes
 * have begun, so `closeAll` passes only if it closes sessions at the same time and stops waiting
 * at its time limit. Every test builds its own `Server` with a background context and an
 * eight-second duration.
 */
#include "cmd/quillop-connectivity-sidecar/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

namespace {

using sidecar::Server;

// Records how often it was closed, and whether the table's lock was free meanwhile.
class FakeSession final : public sidecar::RegisteredSession {
 public:
  // Without a server only closes are counted, and `lockFreeWhileClosing` stays false.
  explicit FakeSession(Server* srv = nullptr) : srv_(srv) {}
  void close() override {
    ++closes;
    if (srv_ != nullptr) {
      // `try_lock` succeeds only if `closeAll` let go of `mu` before calling `close`.
      lockFreeWhileClosing = srv_->mu.try_lock();
      if (lockFreeWhileClosing) srv_->mu.unlock();
    }
  }
  std::atomic<int> closes{0};
  bool lockFreeWhileClosing = false;

 private:
  Server* srv_;
};

Server makeServer() {
  return Server(base::Context::background(), std::chrono::seconds(8));
}

TEST(Server, AddKeepsTheFirstSessionUnderAnID) {
  Server srv = makeServer();
  auto first = std::make_shared<FakeSession>();
  auto second = std::make_shared<FakeSession>();
  EXPECT_TRUE(srv.addSession("s1", first));
  // A second add under an ID already in use is refused, and the session already registered stays
  // in place.
  EXPECT_FALSE(srv.addSession("s1", second));
  EXPECT_EQ(srv.lookupSession("s1"), first);
  EXPECT_EQ(first->closes, 0);
  EXPECT_EQ(second->closes, 0);               // the caller closes the refused one
  EXPECT_EQ(srv.lookupSession("s1"), first);  // lookup does not remove
}

TEST(Server, RemoveHandsTheSessionOverWithoutClosingIt) {
  Server srv = makeServer();
  auto session = std::make_shared<FakeSession>();
  ASSERT_TRUE(srv.addSession("s1", session));
  // Removing an unknown ID returns null and leaves the table as it was.
  EXPECT_EQ(srv.removeSession("other"), nullptr);
  EXPECT_EQ(srv.removeSession("s1"), session);
  EXPECT_EQ(srv.removeSession("s1"), nullptr);
  EXPECT_EQ(srv.lookupSession("s1"), nullptr);
  EXPECT_EQ(session->closes, 0);
  // After removal the ID is free again, so a new session can be added under it.
  EXPECT_TRUE(srv.addSession("s1", std::make_shared<FakeSession>()));
}

TEST(Server, CloseAllClosesEverySessionOnceOutsideTheLock) {
  Server srv = makeServer();
  srv.closeAll();  // empty table: nothing happens
  std::vector<std::shared_ptr<FakeSession>> sessions;
  for (const char* id : {"a", "b", "c"}) {
    sessions.push_back(std::make_shared<FakeSession>(&srv));
    ASSERT_TRUE(srv.addSession(id, sessions.back()));
  }
  srv.closeAll();
  // The second `closeAll` finds an empty table, so each session's close count stays at one.
  srv.closeAll();
  for (const auto& s : sessions) {
    EXPECT_EQ(s->closes, 1);
    EXPECT_TRUE(s->lockFreeWhileClosing);
  }
  EXPECT_TRUE(srv.sessions.empty());
  // The fresh table takes new registrations, under IDs used before too.
  auto later = std::make_shared<FakeSession>();
  EXPECT_TRUE(srv.addSession("a", later));
  EXPECT_EQ(srv.lookupSession("a"), later);
}

// A close that returns only once `expected` closes have begun, or when released.
class MeetingSession final : public sidecar::RegisteredSession {
 public:
  // State shared by all `MeetingSession`s of one test, guarded by `mu`. `arrived` counts closes
  // that have begun, and `released` lets the test end a wait early.
  struct Meeting {
    std::mutex mu;
    std::condition_variable changed;
    size_t arrived = 0;
    bool released = false;
  };
  MeetingSession(std::shared_ptr<Meeting> meeting, size_t expected)
      : meeting_(std::move(meeting)), expected_(expected) {}
  void close() override {
    std::unique_lock lock(meeting_->mu);
    ++meeting_->arrived;
    meeting_->changed.notify_all();
    // `met` is false if the ten-second bound ran out before `expected_` closes had arrived.
    met = meeting_->changed.wait_for(lock, std::chrono::seconds(10), [&] {
      return meeting_->arrived == expected_ || meeting_->released;
    });
    returned = true;
  }
  std::atomic<bool> met{false};
  std::atomic<bool> returned{false};

 private:
  std::shared_ptr<Meeting> meeting_;
  size_t expected_;
};

TEST(Server, CloseAllClosesTheSessionsTogether) {
  Server srv = makeServer();
  auto meeting = std::make_shared<MeetingSession::Meeting>();
  std::vector<std::shared_ptr<MeetingSession>> sessions;
  for (const char* id : {"a", "b", "c", "d"}) {
    sessions.push_back(std::make_shared<MeetingSession>(meeting, 4));
    ASSERT_TRUE(srv.addSession(id, sessions.back()));
  }
  // One after the other, the first close would wait for the others in vain.
  srv.closeAll(std::chrono::seconds(30));
  // Each close waits for four arrivals, so `met` can be true for all of them only if all four
  // closes were running at once.
  for (const auto& s : sessions) EXPECT_TRUE(s->met);
  EXPECT_TRUE(srv.sessions.empty());
}

TEST(Server, CloseAllDoesNotWaitPastItsLimit) {
  Server srv = makeServer();
  auto meeting = std::make_shared<MeetingSession::Meeting>();
  // Its close waits for a second one that never comes, until the test releases it.
  auto stuck = std::make_shared<MeetingSession>(meeting, 2);
  ASSERT_TRUE(srv.addSession("stuck", stuck));
  // `closeAll` returns after about 50 ms while `stuck`'s close is still waiting; the table is
  // emptied anyway.
  srv.closeAll(std::chrono::milliseconds(50));
  EXPECT_FALSE(stuck->returned);
  EXPECT_TRUE(srv.sessions.empty());
  {
    // Releasing lets the blocked close return at once instead of running to its ten-second bound
    // after the test has finished.
    std::lock_guard lock(meeting->mu);
    meeting->released = true;
  }
  meeting->changed.notify_all();
}

TEST(Server, ContextFallsBackToOneThatNeverEnds) {
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  Server withCtx(ctx, std::chrono::seconds(8));
  EXPECT_EQ(withCtx.context(), ctx);
  // A null context is replaced by one that is not null, and cancelling `ctx` has no effect on it.
  Server without(nullptr, std::chrono::seconds(8));
  ASSERT_NE(without.context(), nullptr);
  cancel();
  EXPECT_TRUE(withCtx.context()->done());
  EXPECT_FALSE(without.context()->done());
}

}  // namespace

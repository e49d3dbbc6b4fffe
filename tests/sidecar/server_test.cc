#include "cmd/quillop-connectivity-sidecar/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>

namespace {

using sidecar::Server;

// Records how often it was closed, and whether the table's lock was free meanwhile.
class FakeSession final : public sidecar::RegisteredSession {
 public:
  explicit FakeSession(Server* srv = nullptr) : srv_(srv) {}
  void close() override {
    ++closes;
    if (srv_ != nullptr) {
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
  EXPECT_EQ(srv.removeSession("other"), nullptr);
  EXPECT_EQ(srv.removeSession("s1"), session);
  EXPECT_EQ(srv.removeSession("s1"), nullptr);
  EXPECT_EQ(srv.lookupSession("s1"), nullptr);
  EXPECT_EQ(session->closes, 0);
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

TEST(Server, ContextFallsBackToOneThatNeverEnds) {
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  Server withCtx(ctx, std::chrono::seconds(8));
  EXPECT_EQ(withCtx.context(), ctx);
  Server without(nullptr, std::chrono::seconds(8));
  ASSERT_NE(without.context(), nullptr);
  cancel();
  EXPECT_TRUE(withCtx.context()->done());
  EXPECT_FALSE(without.context()->done());
}

}  // namespace

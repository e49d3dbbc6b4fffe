#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "p2pcore/client.h"
#include "tests/p2pcore/fixtures.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;

struct GuardTest : ::testing::Test {
  void SetUp() override {
    auto c = newClient(testing::baseConfig());
    ASSERT_TRUE(c.ok());
    client = *c;
    client->setClock([this] { return now; });
  }
  std::string reserve(const std::string& token, Time until) {
    return client->reserveConnectToken(token, until).text();
  }
  Time now = testing::fixedNow();
  std::shared_ptr<Client> client;
};

TEST_F(GuardTest, SecondUseWithinTheWindowIsAReplay) {
  const std::vector<std::pair<std::string, std::string>> steps = {
      {"a.b.c", ""},
      {"a.b.c", "connect token replay detected"},
      {"A.b.c", ""},   // case matters
      {"a.b.c ", ""},  // no trimming
  };
  for (const auto& [token, want] : steps) EXPECT_EQ(reserve(token, now + 30s), want) << token;
  // A later expiry does not renew or bypass the live entry.
  EXPECT_EQ(reserve("a.b.c", now + 35s), "connect token replay detected");
  now += 29s;
  EXPECT_EQ(reserve("a.b.c", now + 35s), "connect token replay detected");
  now += 1s;  // the entry's instant equals now: pruned before the look-up
  EXPECT_EQ(reserve("a.b.c", now + 30s), "");
}

TEST_F(GuardTest, FullCacheRefusesUntilEntriesExpire) {
  for (size_t i = 0; i < Client::kMaxRecentTokens; ++i) {
    // Half the entries expire after 10 s, half after 30 s.
    ASSERT_EQ(reserve("t" + std::to_string(i), now + (i % 2 ? 10s : 30s)), "") << i;
  }
  EXPECT_EQ(reserve("fresh", now + 30s), "connect token replay cache is full");
  EXPECT_EQ(reserve("t7", now + 30s), "connect token replay detected");  // replay wins over full
  now += 10s;
  EXPECT_EQ(reserve("fresh", now + 30s), "");  // pruning made room
  EXPECT_EQ(reserve("t1", now + 30s), "");     // its entry expired
  EXPECT_EQ(reserve("t0", now + 30s), "connect token replay detected");
}

TEST_F(GuardTest, ConcurrentReservationsOfOneTokenAdmitExactlyOne) {
  std::atomic<int> admitted{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      if (client->reserveConnectToken("same.token.here", now + 30s).ok()) ++admitted;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(admitted.load(), 1);
}

}  // namespace
}  // namespace p2pcore

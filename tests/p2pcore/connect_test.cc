/*
 * Tests connectTicket's own work before and around the dial, with dialSession replaced by a stub
 * that records each call and returns dialResult. It covers request and ticket refusals that never
 * reach the dial, and the per-client rule that a connect token is used at most once. It also
 * covers how the establishment deadline comes from the request's transport policy and the caller's
 * context, and how the default dial repeats the ticket checks against a moving clock.
 */
#include <gtest/gtest.h>

#include <functional>

#include "p2pcore/client.h"
#include "tests/p2pcore/fixtures.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using testing::CodeCause;

// The deadline is captured at call time, because the context itself is finished once connectTicket
// returns.
struct DialCall {
  base::ContextPtr ctx;
  std::optional<base::Clock::time_point> deadline;
  SessionRequest request;
  SessionTicket ticket;
};

struct ConnectTest : ::testing::Test {
  // Pins the client clock to testing::fixedNow, so ticket time checks compare against the
  // fixture's fixed time. Replaces dialSession with a recorder that appends to calls and returns
  // dialResult.
  std::shared_ptr<Client> make(Config config = testing::baseConfig()) {
    auto c = newClient(config);
    EXPECT_TRUE(c.ok()) << c.error().text();
    auto client = *c;
    client->setClock(testing::fixedNow);
    client->dialSession = [this](const base::ContextPtr& ctx, const SessionRequest& r,
                                 const SessionTicket& t) -> base::Result<SessionPtr> {
      calls.push_back({ctx, ctx->deadline(), r, t});
      return dialResult;
    };
    return client;
  }
  std::vector<DialCall> calls;
  // An empty SessionPtr counts as success by default; tests that need a failed dial assign an
  // error before make().
  base::Result<SessionPtr> dialResult = SessionPtr();
};

// Refusals from request or ticket validation must happen before the dial and before the token is
// reserved. Calls stays empty for each row, and the final connect with the same token still
// succeeds. The "device before policy" row fixes rule order: the device check runs before the
// policy check.
TEST_F(ConnectTest, RefusalsBeforeDialReserveNothing) {
  const struct {
    const char* name;
    std::function<void(SessionRequest&, SessionTicket&)> change;
    CodeCause want;
  } cases[] = {
      {"blank device",
       [](SessionRequest& r, SessionTicket&) { r.deviceId = "   "; },
       {"SDK_REQUEST_INVALID", "device ID and application ID are required"}},
      {"unknown platform",
       [](SessionRequest& r, SessionTicket&) { r.clientPlatform = "web"; },
       {"SDK_REQUEST_INVALID", "client platform is required and unsupported"}},
      {"no policy",
       [](SessionRequest& r, SessionTicket&) { r.transportPolicy = ""; },
       {"SDK_REQUEST_INVALID", "an explicit transport policy is required"}},
      {"device before policy",
       [](SessionRequest& r, SessionTicket&) {
         r.deviceId = "";
         r.transportPolicy = "";
       },
       {"SDK_REQUEST_INVALID", "device ID and application ID are required"}},
      {"ticket refused",
       [](SessionRequest&, SessionTicket& t) { t.relayOnly = true; },
       {"SDK_INVALID_SESSION", "legacy relay-only tickets are not accepted"}},
  };
  auto client = make();
  for (const auto& c : cases) {
    SessionRequest r = testing::directRequest();
    SessionTicket t = testing::directTicket();
    c.change(r, t);
    auto result = client->connectTicket(base::Context::background(), r, t);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(testing::codeCause(result.error()), c.want) << c.name;
    EXPECT_TRUE(calls.empty()) << c.name;
  }
  // None of the refusals reserved the token.
  auto ok = client->connectTicket(base::Context::background(), testing::directRequest(),
                                  testing::directTicket());
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ConnectTest, ATicketOpensOneAttemptEvenWhenItFailed) {
  // The dial fails with a timeout. connectTicket returns that error unchanged, but still counts
  // the token as used.
  dialResult = base::Error(makeError(kSdkConnectTimeout, base::errDeadlineExceeded()));
  auto client = make();
  auto first = client->connectTicket(base::Context::background(), testing::directRequest(),
                                     testing::directTicket());
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().as<Error>()->code(), "SDK_CONNECT_TIMEOUT");  // dial's error unchanged
  EXPECT_TRUE(first.error().is(base::errDeadlineExceeded()));
  // Same token, same client: refused as a replay without reaching the dial, so calls stays at one.
  auto second = client->connectTicket(base::Context::background(), testing::directRequest(),
                                      testing::directTicket());
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(testing::codeCause(second.error()),
            (CodeCause{"SDK_INVALID_SESSION", "connect token replay detected"}));
  EXPECT_EQ(calls.size(), 1u);
  // Each client has its own guard.
  auto other = make();
  EXPECT_TRUE(other
                  ->connectTicket(base::Context::background(), testing::directRequest(),
                                  testing::directTicket())
                  .error()
                  .as<Error>() != nullptr);
  EXPECT_EQ(calls.size(), 2u);
}

// Direct requests get directConnectTimeout (8s default, 2s when set), while TURN requests always
// get connectTimeout (15s). The deadline comes from base::Clock, not the fixed client clock, so it
// is bracketed between before+budget and after+budget.
TEST_F(ConnectTest, BudgetFollowsTheRequestPolicy) {
  Config shortDirect = testing::baseConfig();
  shortDirect.directConnectTimeout = 2s;
  const struct {
    const char* name;
    Config config;
    bool turn;
    base::Clock::duration budget;
  } cases[] = {
      {"Direct default", testing::baseConfig(), false, 8s},
      {"TURN default", testing::baseConfig(), true, 15s},
      {"Direct configured", shortDirect, false, 2s},
      {"TURN ignores the Direct budget", shortDirect, true, 15s},
  };
  for (const auto& c : cases) {
    calls.clear();
    auto client = make(c.config);
    auto before = base::Clock::now();
    auto result = client->connectTicket(base::Context::background(),
                                        c.turn ? testing::turnRequest() : testing::directRequest(),
                                        c.turn ? testing::turnTicket() : testing::directTicket());
    auto after = base::Clock::now();
    ASSERT_TRUE(result.ok()) << c.name << ": " << result.error().text();
    ASSERT_EQ(calls.size(), 1u) << c.name;
    ASSERT_TRUE(calls[0].deadline.has_value()) << c.name;
    EXPECT_GE(*calls[0].deadline, before + c.budget) << c.name;
    EXPECT_LE(*calls[0].deadline, after + c.budget) << c.name;
    EXPECT_EQ(calls[0].ticket.sessionId, "session-1");
    // The establishment context ends when connectTicket returns.
    EXPECT_TRUE(calls[0].ctx->done()) << c.name;
    EXPECT_TRUE(calls[0].ctx->err().is(base::errCanceled())) << c.name;
  }
}

// A caller deadline of 1s, earlier than the 8s Direct budget, reaches the dial unchanged. A caller
// that is already cancelled still reaches the dial, with its context reporting cancellation, so
// connectTicket does not refuse a cancelled context up front.
TEST_F(ConnectTest, CallersEarlierDeadlineAndCancellationCarryOver) {
  auto client = make();
  auto [caller, cancel] = base::Context::withTimeout(base::Context::background(), 1s);
  auto limit = *caller->deadline();
  ASSERT_TRUE(
      client->connectTicket(caller, testing::directRequest(), testing::directTicket()).ok());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(*calls[0].deadline, limit);
  cancel();

  calls.clear();
  auto [cancelled, cancelNow] = base::Context::withCancel(base::Context::background());
  cancelNow();
  SessionTicket t = testing::directTicket();
  // A new token is needed, since the first connect on this client used up the fixture's token.
  t.connectToken = "other.token.value";
  ASSERT_TRUE(client->connectTicket(cancelled, testing::directRequest(), t).ok());
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ctx->err().is(base::errCanceled()));
}

// Keeps the built-in dial but wraps it to move the shared clock one second first. With
// connectExpiresAt = now+1s, connectTicket's check passes. The dial's repeated check then sees now
// equal to the expiry and refuses it, so an expiry reached exactly counts as invalid.
TEST_F(ConnectTest, DefaultDialRunsTheTicketChecksAgain) {
  auto c = newClient(testing::baseConfig());
  ASSERT_TRUE(c.ok());
  auto client = *c;
  Time now = testing::fixedNow();
  client->setClock([&now] { return now; });
  SessionTicket t = testing::directTicket();
  t.connectExpiresAt = now + 1s;
  // Valid for the first check; the dial step sees the clock after the window closed.
  auto dial = client->dialSession;
  client->dialSession = [&](const base::ContextPtr& ctx, const SessionRequest& r,
                            const SessionTicket& ticket) {
    now += 1s;
    return dial(ctx, r, ticket);
  };
  auto result = client->connectTicket(base::Context::background(), testing::directRequest(), t);
  ASSERT_FALSE(result.ok());
  EXPECT_EQ(testing::codeCause(result.error()),
            (CodeCause{"SDK_INVALID_SESSION", "ticket expiry is invalid"}));
}

}  // namespace
}  // namespace p2pcore

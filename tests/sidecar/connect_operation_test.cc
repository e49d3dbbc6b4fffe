// The connect operation through `handle`, with sessions from a scripted dial.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>

#include "cmd/quillop-connectivity-sidecar/core_session.h"
#include "core_fixture.h"

namespace sidecartest {
namespace {

using namespace std::chrono_literals;
using p2pcore::FallbackReason;
using p2pcore::makeDirectFailure;
using p2pcore::makeError;

// Builds the exact error answer the server writes for connect with request "r1". The expected keys
// run in alphabetical order, so `details` sits between "code" and "operation" and must end with
// its own comma, e.g. timedOut below.
std::string connectError(const std::string& code, const std::string& details = "") {
  return R"({"code":")" + code + "\"," + details +
         R"("operation":"connect","protocol_version":1,"request_id":"r1","type":"error"})";
}

// The success answer for connect; `policy` and `path` are the policy and selected_path strings,
// and the session ID defaults to "s1", which most tickets here use.
std::string connected(const std::string& policy, const std::string& path,
                      const std::string& sessionId = "s1") {
  return R"({"operation":"connect","policy":")" + policy +
         R"(","protocol_version":1,"request_id":"r1","selected_path":")" + path +
         R"(","session_id":")" + sessionId + R"(","type":"response"})";
}

using ConnectOperation = SidecarCoreTest;

// Each case runs against a fresh server and checks three things: the answer text, whether the
// scripted dial was reached, and whether "s1" ends up registered.
TEST_F(ConnectOperation, AnswersAndWhatStaysRegistered) {
  const std::string direct = connectLine(ticketText("s1", "t1"));
  const std::string turn =
      connectLine(ticketText("s1", "t1", "TURN_ONLY"), bindingDoc("TURN_ONLY"));
  // The relay pair makes the scripted session show a relayed path, which succeeds under TURN_ONLY
  // and fails the direct policy case below.
  const p2pcore::CandidatePair relay = p2pcore::testing::kRelayPair;
  // The detail members of a direct timeout on the direct ticket, where the failed session ID is
  // the ticket's "s1".
  const std::string timedOut = R"("detail_code":"DIRECT_TIMEOUT","failed_session_id":"s1",)";
  const struct {
    const char* name;
    std::string line;
    DialScript dial;
    std::string want;
    bool dials;       // the core got as far as the dial
    bool registered;  // "s1" is registered afterwards
  } cases[] = {
      {"direct", direct, {}, connected("DIRECT_ONLY", "DIRECT"), true, true},
      {"turn", turn, dialOn(relay), connected("TURN_ONLY", "RELAY"), true, true},
      // Refused by the sidecar's own checks: the core is not asked.
      {"empty ticket", connectLine(""), {}, connectError("IPC_INVALID_MESSAGE"), false, false},
      {"no binding",
       connectLine(ticketText("s1", "t1"), Value()),
       {},
       connectError("SDK_INVALID_SESSION"),
       false,
       false},
      {"ticket bound to another policy",
       connectLine(ticketText("s1", "t1", "TURN_ONLY")),
       {},
       connectError("SDK_INVALID_SESSION"),
       false,
       false},
      // Refused by the core before the dial: the ticket's host is not the trusted gateway.
      {"ticket refused by the core",
       connectLine([] {
         // Overwrites the first two characters of the gateway host inside the signaling URL ("gw"
         // becomes "xx"), so the ticket still parses but names a host that is not trusted.
         std::string t = ticketText("s1", "t1");
         return t.replace(t.find(kGatewayHost), 2, "xx");
       }()),
       {},
       connectError("SDK_INVALID_SESSION"),
       false,
       false},
      // Establishment failures and their details.
      {"direct timeout", direct,
       dialFails(makeError(p2pcore::kSdkDirectUnavailable,
                           makeDirectFailure(FallbackReason::kDirectTimeout))),
       connectError("SDK_DIRECT_UNAVAILABLE", timedOut), true, false},
      {"ICE failed", direct,
       dialFails(makeError(p2pcore::kSdkDirectUnavailable,
                           makeDirectFailure(FallbackReason::kIceFailed))),
       connectError("SDK_DIRECT_UNAVAILABLE",
                    R"("detail_code":"ICE_FAILED","failed_session_id":"s1",)"),
       true, false},
      {"direct unavailable without a reason", direct,
       dialFails(makeError(p2pcore::kSdkDirectUnavailable, "no direct path")),
       connectError("SDK_DIRECT_UNAVAILABLE"), true, false},
      {"reason under another code", direct,
       dialFails(makeError(p2pcore::kSdkConnectTimeout,
                           makeDirectFailure(FallbackReason::kDirectTimeout))),
       connectError("SDK_CONNECT_TIMEOUT"), true, false},
      {"reason after a TURN attempt names no failed session", turn,
       dialFails(makeError(p2pcore::kSdkDirectUnavailable,
                           makeDirectFailure(FallbackReason::kDirectTimeout))),
       connectError("SDK_DIRECT_UNAVAILABLE", R"("detail_code":"DIRECT_TIMEOUT",)"), true, false},
      {"relayed remote code", direct, dialFails(makeError("DEVICE_OFFLINE", base::Error{})),
       connectError("DEVICE_OFFLINE"), true, false},
      {"error without a code", direct, dialFails(base::Error::make("signaling write failed")),
       connectError("IPC_INVALID_MESSAGE"), true, false},
      // A session that does not show the path of its policy is closed, never registered.
      {"direct policy on a relayed path", direct, dialOn(relay),
       connectError("SDK_PATH_POLICY_FAILED"), true, false},
      {"turn policy on a direct path",
       turn,
       {},
       connectError("SDK_PATH_POLICY_FAILED"),
       true,
       false},
      {"path not proven", direct,
       [] {
         // Without pairs the session reaches the connected state but its path cannot be
         // classified, so the policy check has nothing to prove.
         DialScript d;
         d.withPairs = false;
         return d;
       }(),
       connectError("SDK_PATH_POLICY_FAILED"), true, false},
      {"session closed before its snapshot", direct,
       [] {
         // The dial closes the session before handing it back, so its snapshot is taken from an
         // ended session.
         DialScript d;
         d.closeBeforeReturn = true;
         return d;
       }(),
       connectError("SDK_PATH_POLICY_FAILED"), true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server per case keeps a registration from one case out of the next. Because scripting
    // attaches the dial to this server's clients, scriptBoth must run after the server is
    // replaced, not before.
    srv = std::make_unique<sidecar::Server>(base::Context::background(), 8s);
    calls.clear();
    dialled.clear();
    scriptBoth();
    // The dial lambda reads `next` when it is called, so the script must be set before the answer
    // is requested.
    next = c.dial;
    EXPECT_EQ(answer(c.line), c.want);
    ASSERT_EQ(calls.size(), c.dials ? 1u : 0u);
    auto registered = sidecar::lookupCoreSession(*srv, "s1");
    EXPECT_EQ(registered != nullptr, c.registered);
    // Every dialled session is checked: it is closed exactly when the connect did not register it.
    // When it is registered, it must be the very session the lookup returns.
    for (const DialledSession& d : dialled) {
      // A session the connect did not register is closed before the answer.
      const bool closed = d.session->done().ready();
      EXPECT_EQ(closed, !c.registered);
      if (c.registered) {
        EXPECT_EQ(registered, d.session);
      }
    }
    // Ends the registered sessions before the next case replaces `srv`; TearDown closes only the
    // last server.
    srv->closeAll();
  }
}

// The 128-character ID is echoed back in full, while "s\n1" loses failed_session_id because its
// newline could not be sent back as an ID.
TEST_F(ConnectOperation, FailedSessionIdOnlyWhenTheAnswerCanCarryIt) {
  // The core takes any session ID up to its length limit; the answer names only those the host
  // could send back as a request or session ID.
  const struct {
    std::string sessionId;
    std::string details;
  } cases[] = {
      {std::string(128, 's'),
       R"("detail_code":"DIRECT_TIMEOUT","failed_session_id":")" + std::string(128, 's') + "\","},
      {"s\n1", R"("detail_code":"DIRECT_TIMEOUT",)"},
  };
  scriptBoth();
  // Each case gets a new connect token ("t1", "t2"), because a token already tried is refused as
  // SDK_INVALID_SESSION before the dial.
  int token = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sessionId);
    next = dialFails(makeError(p2pcore::kSdkDirectUnavailable,
                               makeDirectFailure(FallbackReason::kDirectTimeout)));
    EXPECT_EQ(answer(connectLine(ticketText(c.sessionId, "t" + std::to_string(++token)))),
              connectError("SDK_DIRECT_UNAVAILABLE", c.details));
  }
}

TEST_F(ConnectOperation, DuplicateSessionIdKeepsTheRegisteredSession) {
  scriptBoth();
  connectDirect("s1", "t1");
  auto first = sidecar::lookupCoreSession(*srv, "s1");
  ASSERT_NE(first, nullptr);

  // The second connect is dialled under the same ID "s1" with token "t2". It succeeds at the dial,
  // hence two dialled sessions, but registration is refused.
  next = {};
  EXPECT_EQ(answer(connectLine(ticketText("s1", "t2"))), connectError("SDK_INVALID_SESSION"));
  ASSERT_EQ(dialled.size(), 2u);
  // The refused newcomer is closed, while the first session stays open and is still the one
  // registered under "s1".
  EXPECT_TRUE(dialled[1].session->done().ready());  // the newcomer is closed
  EXPECT_FALSE(first->done().ready());
  EXPECT_EQ(sidecar::lookupCoreSession(*srv, "s1"), first);

  // The registered session still carries requests.
  std::string got = answer(requestLine("s1", R"({"relative_path":"/status/204"})"));
  // The device answers /status/204 with "Content-Length: 0" and no body, which shows up as an
  // empty body_base64.
  EXPECT_EQ(got, R"({"body_base64":"","headers":{"Content-Length":"0"},"operation":"request",)"
                 R"("protocol_version":1,"request_id":"r1","status":204,"type":"response"})");
  // Only the first session's device saw the request, so it went through the registered session and
  // not the newcomer.
  EXPECT_EQ(dialled[0].device->seen().size(), 1u);
  srv->closeAll();
}

TEST_F(ConnectOperation, ATicketIsTriedOnce) {
  scriptBoth();
  const std::string line = connectLine(ticketText("s1", "t1"));
  next = dialFails(makeError(p2pcore::kSdkConnectTimeout, base::Error{}));
  // The dial fails with a connect timeout. Sending the same line again is refused before the dial,
  // so the core is called only once.
  EXPECT_EQ(answer(line), connectError("SDK_CONNECT_TIMEOUT"));
  EXPECT_EQ(answer(line), connectError("SDK_INVALID_SESSION"));  // replayed connect token
  EXPECT_EQ(calls.size(), 1u);
}

TEST_F(ConnectOperation, ClosedSessionsLeaveTheTableAndFreeTheirId) {
  scriptBoth();
  connectDirect("s1", "t1");
  auto first = sidecar::lookupCoreSession(*srv, "s1");
  // Closing "s1" ends the session. A request on it afterwards answers SDK_CONNECTION_CLOSED, and a
  // new connect under "s1" with a fresh token then succeeds, which shows the ID was freed.
  EXPECT_EQ(answer(R"({"protocol_version":1,"type":"close","operation":"close",)"
                   R"("request_id":"r1","session_id":"s1"})"),
            R"({"operation":"close","protocol_version":1,"request_id":"r1","type":"response"})");
  EXPECT_TRUE(first->done().ready());
  EXPECT_EQ(answer(requestLine("s1", R"({"relative_path":"/"})")),
            R"({"code":"SDK_CONNECTION_CLOSED","operation":"request","protocol_version":1,)"
            R"("request_id":"r1","type":"error"})");
  connectDirect("s1", "t2");
  srv->closeAll();
}

// The dial's deadline must lie between the clock before and after the answer plus the budget. The
// direct budget matches the 8 seconds the fixture passes to the server, and TURN uses 15 seconds.
TEST_F(ConnectOperation, DeadlineIsTheCoreBudgetInsideFifteenSeconds) {
  scriptBoth();
  const struct {
    const char* name;
    std::string line;
    std::chrono::milliseconds budget;
  } cases[] = {
      // The direct-connect budget of the command line is shorter than the outer deadline.
      {"direct", connectLine(ticketText("s1", "t1")), 8000ms},
      // The TURN connect time-out equals it.
      {"turn", connectLine(ticketText("s2", "t2", "TURN_ONLY"), bindingDoc("TURN_ONLY")), 15000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    calls.clear();
    // A failing dial keeps anything from being registered; the cases also use distinct session
    // IDs, "s1" and "s2".
    next = dialFails(makeError(p2pcore::kSdkConnectTimeout, base::Error{}));
    const auto before = base::Clock::now();
    answer(c.line);
    const auto after = base::Clock::now();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].deadline.has_value());
    EXPECT_GE(*calls[0].deadline, before + c.budget);
    EXPECT_LE(*calls[0].deadline, after + c.budget);
    // The context is not cancelled, only bounded by its deadline.
    EXPECT_FALSE(calls[0].ctxDone);
  }
}

TEST_F(ConnectOperation, ASignalledProcessCancelsTheConnect) {
  // The context is cancelled before the connect, yet the dial is still called and sees it done.
  // The answer carries the code of the scripted error.
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  srv = std::make_unique<sidecar::Server>(ctx, 8s);
  scriptBoth();
  cancel();
  next = dialFails(makeError(p2pcore::kSdkConnectTimeout, base::Error{}));
  EXPECT_EQ(answer(connectLine(ticketText("s1", "t1"))), connectError("SDK_CONNECT_TIMEOUT"));
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].ctxDone);
}

TEST_F(ConnectOperation, HandsTheBindingToTheCore) {
  scriptBoth();
  next = dialOn(p2pcore::testing::kRelayPair);
  Value binding = bindingDoc("TURN_ONLY");
  // The binding and the ticket both carry ICE_FAILED. The replaced 14 characters are exactly
  // "DIRECT_TIMEOUT", so the two documents agree.
  binding.set("fallback_reason", "ICE_FAILED");
  std::string ticket = ticketText("s1", "t1", "TURN_ONLY");
  ticket.replace(ticket.find("DIRECT_TIMEOUT"), 14, "ICE_FAILED");
  EXPECT_EQ(answer(connectLine(ticket, binding)), connected("TURN_ONLY", "RELAY"));
  ASSERT_EQ(calls.size(), 1u);
  // The request the core receives takes its device, application, platform, policy and fallback
  // fields from the binding, and the ticket keeps its session ID.
  const p2pcore::SessionRequest& r = calls[0].request;
  EXPECT_EQ(r.deviceId, "device-1");
  EXPECT_EQ(r.applicationId, "app-1");
  EXPECT_EQ(r.clientPlatform, "electron");
  EXPECT_EQ(r.transportPolicy, "TURN_ONLY");
  EXPECT_EQ(r.fallbackFromSessionId, "direct-0");
  EXPECT_EQ(r.fallbackReason, "ICE_FAILED");
  EXPECT_EQ(calls[0].ticket.sessionId, "s1");
  srv->closeAll();
}

TEST_F(ConnectOperation, ARefusedConfigurationIsTriedAgainNextTime) {
  // A gateway host the core refuses lets the process start; every connect then fails alike.
  ticket::storeTrustedHosts("https://gw.quillop.test/", kIceHost);
  for (const char* token : {"t1", "t2"}) {
    EXPECT_EQ(answer(connectLine(ticketText("s1", token))), connectError("SDK_INVALID_CONFIG"));
  }
  // No refused client is kept in the table, so each connect builds the configuration anew and
  // fails the same way.
  EXPECT_TRUE(srv->clients.size() == 0);
}

}  // namespace
}  // namespace sidecartest

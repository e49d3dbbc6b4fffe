// Runs the ticket-check tool as a separate process with one line on standard input.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "tests/support/child_process.h"

namespace {

using base::json::Value;

using ToolRun = testing_support::Finished;

// Runs the tool with `args`, writes `input` to its standard input and closes it.
ToolRun runTool(const std::vector<std::string>& args, const std::string& input) {
  std::vector<std::string> argv = {QC_TICKET_CHECK_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing_support::run(argv, input);
}

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

constexpr const char* kToken = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJkZXZpY2UtMSJ9.c2VjcmV0LXNpZw";
constexpr const char* kTurnSecret = "turn-password-do-not-print";

Value directTicket() {
  auto now = std::chrono::system_clock::now();
  return Value::object({
      {"session_id", "session-1"},
      {"stream_id", "stream-1"},
      {"signaling_url", "wss://gw.quillop.test/v1/operator/p2p/stream-1"},
      {"connect_token", kToken},
      {"connect_expires_at", rfc3339(now + std::chrono::seconds(30))},
      {"session_expires_at", rfc3339(now + std::chrono::hours(3))},
      {"ice_servers",
       Value::array({Value::object({{"urls", Value::array({"stun:turn.quillop.test:3478"})}})})},
      {"transport_policy", "DIRECT_ONLY"},
      {"data_path_policy", "DIRECT_ONLY"},
      {"protocol_version", "quillop.connectivity.v1"},
  });
}

Value turnTicket() {
  auto now = std::chrono::system_clock::now();
  Value t = directTicket();
  t.set("transport_policy", "TURN_ONLY");
  t.set("data_path_policy", "TURN_ONLY");
  t.set("fallback_from_session_id", "session-0");
  t.set("fallback_reason", "DIRECT_TIMEOUT");
  t.set("ice_servers",
        Value::array({Value::object({{"urls", Value::array({"turns:turn.quillop.test:5349"})},
                                     {"username", "user-1"},
                                     {"credential", kTurnSecret},
                                     {"expiresAt", rfc3339(now + std::chrono::hours(1))}})}));
  return t;
}

Value directBinding() {
  return Value::object({
      {"device_id", "device-1"},
      {"application_id", "app-1"},
      {"client_platform", "electron"},
      {"requested_scopes", Value::array({"device:read"})},
      {"purpose", "remote-support"},
      {"profile", "SOVEREIGN_DIRECT_ONLY"},
      {"transport_policy", "DIRECT_ONLY"},
  });
}

Value turnBinding() {
  Value b = directBinding();
  b.set("profile", "REMOTEOPS_COMPATIBILITY");
  b.set("transport_policy", "TURN_ONLY");
  b.set("fallback_from_session_id", "session-0");
  b.set("fallback_reason", "DIRECT_TIMEOUT");
  return b;
}

std::string connectLine(Value binding, Value ticket) {
  return base::json::write(Value::object({
             {"protocol_version", 1},
             {"type", "request"},
             {"operation", "connect"},
             {"request_id", "r1"},
             {"binding", std::move(binding)},
             {"ticket", base::json::write(ticket)},
         })) +
         "\n";
}

const std::vector<std::string> kHosts = {"--gateway-host", "gw.quillop.test", "--ice-host",
                                         "turn.quillop.test"};

TEST(TicketCheckTool, VerdictsAndExitStatus) {
  auto with = [](Value v, const char* key, Value x) {
    v.set(key, std::move(x));
    return v;
  };
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string line;
    std::string out;
    int status;
  } cases[] = {
      {"valid Direct ticket", kHosts, connectLine(directBinding(), directTicket()),
       R"({"valid":true})"
       "\n",
       0},
      {"valid TURN ticket", kHosts, connectLine(turnBinding(), turnTicket()),
       R"({"valid":true})"
       "\n",
       0},
      {"CR LF line end", kHosts,
       [] {
         std::string line = connectLine(directBinding(), directTicket());
         return line.insert(line.size() - 1, "\r");
       }(),
       R"({"valid":true})"
       "\n",
       0},
      {"not JSON", kHosts, "connect please\n",
       R"({"code":"IPC_INVALID_MESSAGE","valid":false})"
       "\n",
       1},
      {"protocol version 2", kHosts,
       R"({"protocol_version":2,"type":"request","operation":"connect","request_id":"r1"})"
       "\n",
       R"({"code":"IPC_PROTOCOL_MISMATCH","valid":false})"
       "\n",
       1},
      {"bad request ID before protocol", kHosts,
       R"({"protocol_version":2,"operation":"connect","request_id":""})"
       "\n",
       R"({"code":"IPC_INVALID_MESSAGE","valid":false})"
       "\n",
       1},
      {"a close request", kHosts,
       R"({"protocol_version":1,"type":"close","operation":"close","request_id":"r1"})"
       "\n",
       R"({"code":"IPC_INVALID_MESSAGE","valid":false})"
       "\n",
       1},
      {"binding for uni_native", kHosts,
       connectLine(with(directBinding(), "client_platform", "uni_native"), directTicket()),
       R"({"code":"SDK_INVALID_SESSION","valid":false})"
       "\n",
       1},
      {"ticket without data-path policy", kHosts,
       connectLine(directBinding(), with(directTicket(), "data_path_policy", nullptr)),
       R"({"code":"SDK_INVALID_SESSION","valid":false})"
       "\n",
       1},
      {"blank device ID reaches the core's request check", kHosts,
       connectLine(with(directBinding(), "device_id", "   "), directTicket()),
       R"({"code":"SDK_REQUEST_INVALID","cause":"device ID and application ID are required","valid":false})"
       "\n",
       1},
      {"expired ticket", kHosts,
       connectLine(directBinding(),
                   with(directTicket(), "connect_expires_at", "2020-01-01T00:00:00Z")),
       R"({"code":"SDK_INVALID_SESSION","cause":"ticket expiry is invalid","valid":false})"
       "\n",
       1},
      {"ICE host not trusted", kHosts,
       connectLine(directBinding(),
                   with(directTicket(), "ice_servers",
                        Value::array({Value::object(
                            {{"urls", Value::array({"stun:Evil.Example:3478"})}})}))),
       R"({"code":"SDK_INVALID_SESSION","cause":"ICE endpoint host is not trusted: Evil.Example","valid":false})"
       "\n",
       1},
      {"TURN ticket without credential", kHosts,
       connectLine(
           turnBinding(),
           with(turnTicket(), "ice_servers",
                Value::array({Value::object({{"urls", Value::array({"turn:turn.quillop.test"})},
                                             {"username", "user-1"}})}))),
       R"({"code":"SDK_INVALID_SESSION","cause":"TURN credentials are required","valid":false})"
       "\n",
       1},
      {"a host the core refuses",
       {"--gateway-host", "https://gw.quillop.test/", "--ice-host", "turn.quillop.test"},
       connectLine(directBinding(), directTicket()),
       R"({"code":"SDK_INVALID_CONFIG","cause":"trusted host allowlist is invalid","valid":false})"
       "\n",
       1},
      {"gateway host on the allowlist only for another name",
       {"--gateway-host", "gw2.quillop.test", "--ice-host", "turn.quillop.test"},
       connectLine(directBinding(), directTicket()),
       R"({"code":"SDK_INVALID_SESSION","cause":"signaling host is not trusted","valid":false})"
       "\n",
       1},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(c.args, c.line);
    EXPECT_EQ(run.out, c.out) << c.name << "\nstderr: " << run.err;
    EXPECT_EQ(run.exitStatus, c.status) << c.name;
    EXPECT_EQ(run.err, "") << c.name;
  }
}

TEST(TicketCheckTool, NeverPrintsTheTokenOrTurnCredential) {
  // Refusals at every stage, with the secrets in the line.
  std::vector<std::string> lines = {
      connectLine(turnBinding(), turnTicket()),
      connectLine(directBinding(), turnTicket()),
      connectLine(turnBinding(),
                  [] {
                    Value t = turnTicket();
                    t.set("signaling_url", std::string("wss://gw.quillop.test/") + kToken);
                    return t;
                  }()),
      connectLine(turnBinding(),
                  [] {
                    Value t = turnTicket();
                    t.set(
                        "ice_servers",
                        Value::array({Value::object({{"urls", Value::array({"turn:evil.example"})},
                                                     {"username", "u"},
                                                     {"credential", kTurnSecret}})}));
                    return t;
                  }()),
      std::string(R"({"protocol_version":1,"operation":"connect","request_id":")") + kToken +
          "\"}\n",
      // The refused host is quoted in the cause; a secret written into it must not be.
      connectLine(directBinding(),
                  [] {
                    Value t = directTicket();
                    t.set(
                        "ice_servers",
                        Value::array({Value::object(
                            {{"urls", Value::array({std::string("stun:") + kToken + ":3478"})}})}));
                    return t;
                  }()),
      connectLine(turnBinding(),
                  [] {
                    Value t = turnTicket();
                    t.set("ice_servers",
                          Value::array({Value::object(
                              {{"urls", Value::array({std::string("turn:x") + kTurnSecret})},
                               {"username", "u"},
                               {"credential", kTurnSecret}})}));
                    return t;
                  }()),
  };
  for (const auto& args : {kHosts, std::vector<std::string>{"--ice-host", kTurnSecret}}) {
    for (const std::string& line : lines) {
      ToolRun run = runTool(args, line);
      for (const char* secret : {kToken, kTurnSecret}) {
        EXPECT_EQ(run.out.find(secret), std::string::npos) << run.out;
        EXPECT_EQ(run.err.find(secret), std::string::npos) << run.err;
      }
    }
  }
}

TEST(TicketCheckTool, UsageErrors) {
  const struct {
    const char* name;
    std::vector<std::string> args;
    std::string input;
  } cases[] = {
      {"no ICE host", {"--gateway-host", "gw.quillop.test"}, "{}\n"},
      {"no options", {}, "{}\n"},
      {"unknown option", {"--gateway-host", "g", "--ice-host", "i", "--verbose"}, "{}\n"},
      {"positional argument", {"--gateway-host", "g", "--ice-host", "i", "extra"}, "{}\n"},
      {"no line on standard input", kHosts, ""},
  };
  for (const auto& c : cases) {
    ToolRun run = runTool(c.args, c.input);
    EXPECT_EQ(run.exitStatus, 2) << c.name;
    EXPECT_EQ(run.out, "") << c.name;
    EXPECT_NE(run.err.find("Usage of quillop-ticket-check"), std::string::npos) << c.name;
  }
}

}  // namespace

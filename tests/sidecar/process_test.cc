// Drives the real sidecar binary through pipes, as a host would.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/child_process.h"

namespace {

using testing_support::ChildProcess;
using testing_support::Finished;

const std::string kBinary = SIDECAR_BINARY;
const std::vector<std::string> kServing = {kBinary, "--gateway-host", "gateway.quillop.test",
                                           "--ice-host", "turn.quillop.test"};

const std::string kUsage =
    "Usage of quillop-connectivity-sidecar:\n"
    "  -direct-connect-timeout-ms int\n"
    "    \tDirect-only attempt budget in milliseconds (2000..8000); does not change TURN or "
    "overall timeout (default 8000)\n"
    "  -gateway-host string\n"
    "    \ttrusted signaling host\n"
    "  -ice-host string\n"
    "    \ttrusted ICE host\n"
    "  -version\n"
    "    \tprint version and exit\n";

const std::string kVersionLine = "quillop-connectivity-sidecar 1.3.0-tamsik.1 protocol=1\n";
const std::string kRangeMessage = "--direct-connect-timeout-ms must be between 2000 and 8000\n";
const std::string kHostsMessage = "--gateway-host and --ice-host are required\n";

std::string closeLine(const std::string& requestId) {
  return R"({"protocol_version":1,"request_id":")" + requestId +
         R"(","operation":"close","type":"close","session_id":"s1"})";
}

std::string closedAnswer(const std::string& requestId) {
  return R"({"operation":"close","protocol_version":1,"request_id":")" + requestId +
         R"(","type":"response"})" + "\n";
}

std::vector<std::string> with(std::vector<std::string> base, std::vector<std::string> more) {
  base.insert(base.end(), more.begin(), more.end());
  return base;
}

TEST(SidecarProcess, StartUpChecksExitWithTheirStatusAndDiagnostics) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string out;
    std::string err;
  };
  const std::string unknown = "unknown option: -nope\n";
  const std::string badInt =
      "invalid value \"abc\" for option -direct-connect-timeout-ms: not an integer\n";
  const std::string badSwitch = "invalid value \"maybe\" for option -version: not a truth value\n";
  const std::vector<Case> cases = {
      {{"--version"}, 0, kVersionLine, ""},
      {{"-version=true"}, 0, kVersionLine, ""},
      {{"--version", "--direct-connect-timeout-ms", "100"}, 2, "", kRangeMessage},
      {{"--version", "extra"}, 2, "", "unexpected positional arguments\n"},
      {{"--direct-connect-timeout-ms=1", "extra"}, 2, "", "unexpected positional arguments\n"},
      {{"--version", "--direct-connect-timeout-ms=2000"}, 0, kVersionLine, ""},
      {{"--version", "--direct-connect-timeout-ms=8000"}, 0, kVersionLine, ""},
      {{"--version", "--direct-connect-timeout-ms=0x1f40"}, 0, kVersionLine, ""},
      {{"--version", "--direct-connect-timeout-ms=1999"}, 2, "", kRangeMessage},
      {{"--version", "--direct-connect-timeout-ms=8001"}, 2, "", kRangeMessage},
      {with(kServing, {"--direct-connect-timeout-ms", "-8000"}), 2, "", kRangeMessage},
      {{"--version=false"}, 2, "", kHostsMessage},
      {{}, 2, "", kHostsMessage},
      {{"--gateway-host", "gateway.quillop.test"}, 2, "", kHostsMessage},
      {{"--gateway-host=g", "--ice-host="}, 2, "", kHostsMessage},
      {{"--ice-host", "i", "--gateway-host", ""}, 2, "", kHostsMessage},
      {{"-h"}, 0, "", kUsage},
      {{"--help", "--version"}, 0, "", kUsage},
      {{"--version", "-help"}, 0, "", kUsage},
      {{"--nope"}, 2, "", unknown + kUsage + unknown},
      {{"--direct-connect-timeout-ms", "abc"}, 2, "", badInt + kUsage + badInt},
      {{"--version=maybe"}, 2, "", badSwitch + kUsage + badSwitch},
      {{"--gateway-host"},
       2,
       "",
       "option needs a value: -gateway-host\n" + kUsage + "option needs a value: -gateway-host\n"},
      // Valid command lines serve; with no input the process ends at once.
      {{"--gateway-host", "g", "-ice-host=i", "-direct-connect-timeout-ms=2000"}, 0, "", ""},
      {{"--gateway-host", "g", "--ice-host", "i", "--", "extra"},
       2,
       "",
       "unexpected positional arguments\n"},
  };
  for (const Case& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    std::vector<std::string> argv = c.args;
    if (argv.empty() || argv[0] != kBinary) argv.insert(argv.begin(), kBinary);
    Finished got = testing_support::run(argv);
    EXPECT_EQ(got.exitStatus, c.status) << label;
    EXPECT_EQ(got.out, c.out) << label;
    EXPECT_EQ(got.err, c.err) << label;
  }
}

TEST(SidecarProcess, AnswersLineByLineUntilInputEndsOrALineIsFatal) {
  struct Case {
    std::string name;
    std::string input;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"no input", "", ""},
      {"two lines", closeLine("a") + "\n" + closeLine("b") + "\n",
       closedAnswer("a") + closedAnswer("b")},
      {"carriage return and line feed", closeLine("a") + "\r\n" + closeLine("b") + "\r\n",
       closedAnswer("a") + closedAnswer("b")},
      {"last line without line feed", closeLine("a") + "\n" + closeLine("b"),
       closedAnswer("a") + closedAnswer("b")},
      {"empty line ends", closeLine("a") + "\n\n" + closeLine("b") + "\n", closedAnswer("a")},
      {"blank line ends", closeLine("a") + "\n  \t \n" + closeLine("b") + "\n", closedAnswer("a")},
      {"empty line with carriage return ends", "\r\n" + closeLine("b") + "\n", ""},
      {"non-object ends", "[]\n" + closeLine("b") + "\n", ""},
      {"refused message is answered and the loop goes on",
       R"({"protocol_version":2,"request_id":"x","operation":"close"})"
       "\n" +
           closeLine("b") + "\n",
       R"({"code":"IPC_PROTOCOL_MISMATCH","operation":"close","protocol_version":1,"request_id":"x","type":"error"})"
       "\n" +
           closedAnswer("b")},
  };
  for (const Case& c : cases) {
    Finished got = testing_support::run(kServing, c.input);
    EXPECT_EQ(got.exitStatus, 0) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, "") << c.name;
  }
}

TEST(SidecarProcess, LinesUpTo24MiBAreAnsweredAndLongerOnesEndTheProcess) {
  const size_t limit = 24 * 1024 * 1024;
  // Blanks around the value are allowed, so they pad a valid request to any length.
  auto padded = [](const std::string& line, size_t length) {
    return line + std::string(length - line.size(), ' ');
  };
  struct Case {
    std::string name;
    std::string input;
    std::string out;
  };
  const std::vector<Case> cases = {
      {"exactly the limit", padded(closeLine("big"), limit) + "\n" + closeLine("next") + "\n",
       closedAnswer("big") + closedAnswer("next")},
      {"one byte over", padded(closeLine("big"), limit + 1) + "\n" + closeLine("next") + "\n", ""},
      {"one byte over with carriage return",
       closeLine("a") + "\n" + padded(closeLine("big"), limit) + "\r\n" + closeLine("next") + "\n",
       closedAnswer("a")},
  };
  for (const Case& c : cases) {
    Finished got = testing_support::run(kServing, c.input);
    EXPECT_EQ(got.exitStatus, 0) << c.name;
    EXPECT_EQ(got.out, c.out) << c.name;
    EXPECT_EQ(got.err, "") << c.name;
  }
}

TEST(SidecarProcess, SignalWhileIdleEndsWithStatusZeroAndWritesNothing) {
  struct Case {
    std::string name;
    std::vector<int> signals;
  };
  const std::vector<Case> cases = {
      {"interrupt", {SIGINT}},
      {"termination", {SIGTERM}},
      {"later signals are absorbed", {SIGINT, SIGTERM, SIGINT}},
  };
  for (const Case& c : cases) {
    ChildProcess child(kServing);
    // An answer shows the loop is running, so the signals are being listened to.
    ASSERT_TRUE(child.write(closeLine("a") + "\n")) << c.name;
    ASSERT_EQ(child.readLine() + "\n", closedAnswer("a")) << c.name;
    for (int sig : c.signals) child.signal(sig);
    // Input stays open, so only the signal can end the process and its output.
    EXPECT_EQ(child.readLine(), "") << c.name;
    Finished got = child.finish();
    EXPECT_EQ(got.signal, 0) << c.name;
    EXPECT_EQ(got.exitStatus, 0) << c.name;
    EXPECT_EQ(got.out, "") << c.name;
    EXPECT_EQ(got.err, "") << c.name;
  }
}

// A host that stops reading must not keep the sidecar alive past a signal: the answer in
// the full pipe gets a short grace, then output is given up and the process exits.
TEST(SidecarProcess, SignalEndsTheProcessWhileAnAnswerWaitsOnAFullOutput) {
  ChildProcess child(kServing, {.holdStdout = true});
  ASSERT_TRUE(child.write(closeLine("a") + "\n"));
  ASSERT_EQ(child.readLine() + "\n", closedAnswer("a"));
  // The sidecar enlarges its output pipe at its first answer; a host may shrink it again, and
  // a write must still never block beyond what the pipe takes.
  ASSERT_TRUE(child.shrinkOutputPipe());
  // Fits the input pipe; the answers overflow the one-page output pipe.
  std::string input;
  for (int i = 0; i < 300; ++i) input += closeLine("r" + std::to_string(i)) + "\n";
  ASSERT_TRUE(child.write(input));
  // Signal once the output has stopped growing: the sidecar is then stuck in a write (the
  // answers cannot all fit, so it gets there).
  size_t seen = 0;
  for (int stable = 0, i = 0; stable < 20 && i < 2000; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const size_t now = child.unreadOutput();
    stable = now > 0 && now == seen ? stable + 1 : 0;
    seen = now;
  }
  child.signal(SIGTERM);
  // The guard only keeps a broken sidecar from hanging the test.
  auto got = child.waitExit(std::chrono::seconds(30));
  ASSERT_TRUE(got) << "still running after the signal";
  EXPECT_EQ(got->signal, 0);
  EXPECT_EQ(got->exitStatus, 0);
  EXPECT_EQ(got->err, "");
}

TEST(SidecarProcess, KeepsReadingWhenTheHostClosedItsOutput) {
  ChildProcess child(kServing, {.readStdout = false});
  std::string input;
  for (int i = 0; i < 20000; ++i) input += closeLine("r" + std::to_string(i)) + "\n";
  // Far more than a pipe holds: it all goes in only if the sidecar keeps reading.
  EXPECT_TRUE(child.write(input));
  Finished got = child.finish();
  EXPECT_EQ(got.signal, 0);
  EXPECT_EQ(got.exitStatus, 0);
  EXPECT_EQ(got.err, "");
}

}  // namespace

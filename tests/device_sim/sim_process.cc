/*
 * Runs the device simulator as a child process and talks to it line by line over its standard
 * input and output. The constructor waits for a ready line, mint sends one JSON mint command and
 * reads one JSON answer, and the destructor asks the process to quit. Each instance writes events
 * to its own log file, which events and waitEvent reread from the start on every call.
 */
#include "tests/device_sim/sim_process.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/json.h"

namespace devsim::testing {
namespace {

namespace json = base::json;

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // An unset variable yields an empty string.
  return v == nullptr ? std::string() : v;
}

// One log per simulator of this process. An address would be reused by the next fixture, and
// the log is opened for appending, so a later test would read an earlier one's events.
std::string freshLogPath() {
  // A per-process counter; together with the pid it keeps log names unique across fixtures and
  // across test processes sharing the directory.
  static std::atomic<int> made{0};
  return env("QC_NETNS_DIR") + "/device-sim-" + std::to_string(::getpid()) + "-" +
         std::to_string(made.fetch_add(1)) + ".log";
}

std::vector<std::string> simArgs(const std::string& logPath,
                                 const std::vector<std::string>& extraArgs) {
  std::vector<std::string> args = {
      QC_DEVICE_SIM_BINARY,
      "--listen=203.0.113.10:443",
      "--cert=" + env("QC_TEST_CERT"),
      "--key=" + env("QC_TEST_KEY"),
      std::string("--gateway-host=") + kGatewayHost,
      "--ice-servers=stun:turn.quillop.test:3478,turn:turn.quillop.test:3478?transport=udp",
      std::string("--turn-secret=") + kTurnSecret,
      "--device-addresses=198.51.100.20",
      "--log=" + logPath,
      "--control"};
  // Extra arguments come after the defaults.
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  return args;
}

}  // namespace

std::string text(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->isString() ? m->asString() : std::string();
}

SimProcess::SimProcess(const std::vector<std::string>& extraArgs)
    : logPath_(freshLogPath()), process_(simArgs(logPath_, extraArgs)) {
  auto line = process_.readLine(std::chrono::seconds(10));
  // Ready only if the first line, read within 10 s, contains the ready flag; a timeout leaves
  // ready_ false.
  ready_ = line && line->find("\"ready\":true") != std::string::npos;
}

SimProcess::~SimProcess() {
  // First the quit request, then closing input, then up to 5 s for the process to exit.
  process_.writeLine(R"({"op":"quit"})");
  process_.closeInput();
  process_.wait(std::chrono::seconds(5));
}

std::optional<MintedLine> SimProcess::mint(const std::string& order) {
  // The order's members are spliced in after op, so an order of "policy":"TURN_ONLY" gives
  // {"op":"mint","policy":"TURN_ONLY"}; an empty order sends just the op.
  std::string line = R"({"op":"mint")" + (order.empty() ? "" : "," + order) + "}";
  if (!process_.writeLine(line)) return std::nullopt;
  auto answer = process_.readLine(std::chrono::seconds(10));
  if (!answer) return std::nullopt;
  auto v = json::parse(*answer);
  // A missing or false ok counts as a refusal; lastError_ is set only then, not when the write or
  // read fails.
  if (!v.ok() || !v->find("ok") || !v->find("ok")->asBool()) {
    lastError_ = v.ok() ? text(*v, "error") : "unreadable answer";
    return std::nullopt;
  }
  return MintedLine{text(*v, "connectLine"), text(*v, "sessionId"), text(*v, "streamId")};
}

std::string SimProcess::logText() const {
  std::ifstream in(logPath_);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::vector<json::Value> SimProcess::events() const {
  std::vector<json::Value> out;
  std::istringstream lines(logText());
  for (std::string line; std::getline(lines, line);) {
    // Lines that do not parse, such as a partly written last line, are skipped.
    if (auto v = json::parse(line); v.ok()) out.push_back(std::move(*v));
  }
  return out;
}

std::optional<json::Value> SimProcess::waitEvent(
    const std::string& event, const std::string& stream,
    const std::function<bool(const json::Value&)>& match, std::chrono::milliseconds limit) const {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // Each pass rereads the whole log and returns the first matching event in log order, so an
    // event logged before the call also matches.
    for (auto& e : events()) {
      if (text(e, "event") != event) continue;
      if (!stream.empty() && text(e, "stream") != stream) continue;
      if (match && !match(e)) continue;
      return e;
    }
    // The deadline is checked after a full scan, so at least one scan happens even with a zero
    // limit; passes are 20 ms apart.
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace devsim::testing

// Figures of the sidecar process over real connections, in the test network: the time from a
// `connect` line to its answer (direct and relayed through coturn, against the device
// simulator and against aiortc as the device), `close` lines per second with many lines
// queued, the round trip of a small request, body bytes
// per second of 16 MiB responses and 2 MiB uploads, and the sidecar's resident memory idle
// after a connect and at its peak during the 16 MiB responses, and its wake-ups once every
// session is closed, and the time from SIGTERM to its exit with 8 sessions whose gateway
// ignores the WebSocket close. Prints; asserts nothing.
//
// Outside the test network it runs itself through scripts/netns/run.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;
namespace json = base::json;

const std::string kSource = QC_SOURCE_DIR;
// QC_BENCH_SIDECAR and QC_BENCH_DEVICE_SIM name other builds of the process and of the
// simulator, to set figures side by side.
const std::string kSidecar =
    std::getenv("QC_BENCH_SIDECAR") ? std::getenv("QC_BENCH_SIDECAR") : QC_SIDECAR;
const std::string kDeviceSim =
    std::getenv("QC_BENCH_DEVICE_SIM") ? std::getenv("QC_BENCH_DEVICE_SIM") : QC_DEVICE_SIM;
const std::string kAiortcGateway = kSource + "/tests/sidecar_aiortc/aiortc_gateway.py";
const std::string kTurnSecret = "bench-turn-secret";

// A child with line-based standard input and output; standard error is inherited.
class Child {
 public:
  explicit Child(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) std::exit(1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ) != 0) {
      std::perror("posix_spawn");
      std::exit(1);
    }
    posix_spawn_file_actions_destroy(&actions);
    close(in[0]);
    close(out[1]);
    in_ = in[1];
    out_ = out[0];
  }
  ~Child() {
    if (in_ >= 0) close(in_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
    close(out_);
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  pid_t pid() const { return pid_; }
  // Waits for the exit; the exit status, or -1 when the child did not exit normally.
  int waitExit() {
    int status = 0;
    if (waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // When the first byte of the line readLine last returned arrived (if it began in a read).
  Clock::time_point firstByte() const { return firstByte_; }

  void writeLine(const std::string& line) { writeRaw(line + "\n"); }

  void writeRaw(std::string_view data) {
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  // The next line, or nullopt at the end of output or after `limit`. Only new bytes are
  // scanned, so a line of tens of megabytes costs one pass.
  std::optional<std::string> readLine(std::chrono::milliseconds limit = 30s) {
    const auto until = Clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n', scanned_); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        scanned_ = 0;
        return line;
      }
      scanned_ = buffer_.size();
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[1 << 16];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      if (buffer_.empty()) firstByte_ = Clock::now();
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  // Reads until `lines` line feeds have arrived, keeping nothing; how many did in `limit`.
  size_t skipLines(size_t lines, std::chrono::milliseconds limit) {
    const auto until = Clock::now() + limit;
    size_t seen = static_cast<size_t>(std::count(buffer_.begin(), buffer_.end(), '\n'));
    buffer_.clear();
    scanned_ = 0;
    char chunk[1 << 16];
    while (seen < lines) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now());
      if (left.count() <= 0) break;
      pollfd p{out_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) break;
      seen += static_cast<size_t>(std::count(chunk, chunk + n, '\n'));
    }
    return seen;
  }

  std::optional<json::Value> ask(const std::string& line, std::chrono::milliseconds limit = 30s) {
    writeLine(line);
    auto answer = readLine(limit);
    if (!answer) return std::nullopt;
    auto v = json::parse(*answer);
    if (!v.ok()) return std::nullopt;
    return *v;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  std::string buffer_;
  size_t scanned_ = 0;
  Clock::time_point firstByte_;
};

std::string member(const json::Value& v, const char* key) {
  const json::Value* m = v.find(key);
  return m && m->isString() ? m->asString() : "";
}

std::string member(const std::optional<json::Value>& v, const char* key) {
  return v ? member(*v, key) : "";
}

double ms(Clock::duration d) {
  return std::chrono::duration<double, std::milli>(d).count();
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// kB from a line of a file in /proc/PID: status ("VmRSS:   1234 kB") unless named.
long procKb(pid_t pid, const std::string& key, const char* file = "status") {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0) return std::atol(line.c_str() + key.size() + 1);
  }
  return -1;
}

// The process's threads, and the times they have been switched out so far (each sleep or
// preemption: a wake-up follows every one).
std::pair<size_t, long> threadsAndSwitches(pid_t pid) {
  size_t threads = 0;
  long switches = 0;
  const std::string dir = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(dir)) {
    ++threads;
    std::ifstream in(task.path() / "status");
    for (std::string line; std::getline(in, line);) {
      if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
          line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
        switches += std::atol(line.c_str() + line.find(':') + 1);
      }
    }
  }
  return {threads, switches};
}

// CPU time (user + system) a process has used so far, in ms.
double cpuMs(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Fields after the command name, which is in parentheses and may hold blanks.
  auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  if (fields.size() < 13) return 0;
  const double ticks = static_cast<double>(sysconf(_SC_CLK_TCK));
  return (std::atof(fields[11].c_str()) + std::atof(fields[12].c_str())) * 1000 / ticks;
}

// Resets the peak resident size, so that the next VmHWM covers only what follows.
bool resetPeak(pid_t pid) {
  std::ofstream out("/proc/" + std::to_string(pid) + "/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

std::string requestLine(const std::string& session, const std::string& id,
                        const std::string& method, const std::string& path,
                        const std::string& body) {
  return json::write(json::Value::object({
      {"protocol_version", 1},
      {"type", "request"},
      {"operation", "request"},
      {"request_id", id},
      {"session_id", session},
      {"request", json::Value::object({{"method", method},
                                       {"relative_path", path},
                                       {"body_base64", base::base64::encode(body)}})},
  }));
}

std::string closeLine(const std::string& session) {
  return json::write(json::Value::object({{"protocol_version", 1},
                                          {"type", "close"},
                                          {"operation", "close"},
                                          {"request_id", "close-" + session},
                                          {"session_id", session}}));
}

// `close` lines for unknown sessions streamed into a fresh sidecar while its answers are read:
// the IPC loop alone, with pipes on both ends, as a host that queues lines sees it.
void closeLineFigures(int runs) {
  constexpr size_t kLines = 200'000;
  constexpr size_t kLinesPerWrite = 256;
  std::string batch;
  for (size_t i = 0; i < kLinesPerWrite; ++i) {
    batch += closeLine("absent-" + std::to_string(i)) + "\n";
  }
  std::vector<double> rates, cpuPerLine;
  for (int run = 0; run < runs; ++run) {
    Child sidecar(
        {kSidecar, "--gateway-host", "gateway.quillop.test", "--ice-host", "turn.quillop.test"});
    if (!sidecar.ask(closeLine("warm-up"), 10s)) return;
    const double cpuBefore = cpuMs(sidecar.pid());
    const auto start = Clock::now();
    std::thread writer([&] {
      for (size_t sent = 0; sent < kLines; sent += kLinesPerWrite) sidecar.writeRaw(batch);
    });
    const size_t answered = sidecar.skipLines(kLines, 60s);
    const auto took = Clock::now() - start;
    writer.join();
    if (answered < kLines) {
      std::fprintf(stderr, "close lines: %zu of %zu answered\n", answered, kLines);
      return;
    }
    rates.push_back(static_cast<double>(kLines) / (ms(took) / 1e3));
    cpuPerLine.push_back((cpuMs(sidecar.pid()) - cpuBefore) * 1e3 / static_cast<double>(kLines));
  }
  std::printf(
      "close lines through the process:   median %9.0f lines/s  sidecar CPU %.2f us/line"
      "  (%zu runs of %zu)\n",
      median(rates), median(cpuPerLine), rates.size(), kLines);
}

// A fresh sidecar holds `sessions` sessions whose gateway never answers the WebSocket close
// ("ignore-close"); the time from SIGTERM until the process has exited.
void sigtermFigures(Child& sim, int sessions, int runs) {
  std::vector<double> times;
  for (int run = 0; run < runs; ++run) {
    Child sidecar(
        {kSidecar, "--gateway-host", "gateway.quillop.test", "--ice-host", "turn.quillop.test"});
    int opened = 0;
    for (int i = 0; i < sessions; ++i) {
      auto minted = sim.ask(R"({"op":"mint","fault":"ignore-close"})");
      auto answer = sidecar.ask(member(minted, "connectLine"), 30s);
      if (member(answer, "type") == "response") ++opened;
    }
    if (opened != sessions) {
      std::fprintf(stderr, "SIGTERM figure: %d of %d sessions opened\n", opened, sessions);
      return;
    }
    const auto start = Clock::now();
    kill(sidecar.pid(), SIGTERM);
    const int status = sidecar.waitExit();
    times.push_back(ms(Clock::now() - start));
    if (status != 0) std::fprintf(stderr, "SIGTERM figure: exit status %d\n", status);
  }
  std::printf(
      "SIGTERM -> exit, %d sessions whose gateway ignores the close: median %7.1f ms  max %7.1f "
      "ms  (%zu runs)\n",
      sessions, median(times), times.empty() ? 0 : *std::max_element(times.begin(), times.end()),
      times.size());
}

// A gateway that mints connect lines on request: the simulator or the aiortc gateway.
struct Gateway {
  const char* name;
  Child* child;
};

struct Connected {
  std::string session;
  double ms = 0;
};

// Mints a ticket of `policy` and times its connect line through the sidecar.
std::optional<Connected> connectOnce(Child& sidecar, Gateway gw, const std::string& policy) {
  json::Value order = json::Value::object({{"op", "mint"}, {"policy", policy}});
  if (policy == "TURN_ONLY") order.set("fallbackFromSessionId", "bench-failed-direct");
  auto minted = gw.child->ask(json::write(order));
  const std::string line = member(minted, "connectLine");
  if (line.empty()) {
    std::fprintf(stderr, "%s refused the mint order\n", gw.name);
    return std::nullopt;
  }
  const auto start = Clock::now();
  auto answer = sidecar.ask(line, 30s);
  const auto took = Clock::now() - start;
  if (member(answer, "type") != "response") {
    std::fprintf(stderr, "%s %s connect failed: %s\n", gw.name, policy.c_str(),
                 answer ? json::write(*answer).c_str() : "no answer");
    return std::nullopt;
  }
  return Connected{member(answer, "session_id"), ms(took)};
}

void connectFigures(Child& sidecar, Gateway gw, const std::string& policy, int runs) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    auto c = connectOnce(sidecar, gw, policy);
    if (!c) continue;
    times.push_back(c->ms);
    sidecar.ask(closeLine(c->session));
  }
  std::printf("connect line -> answer, %-11s %-7s median %7.1f ms  p90 %7.1f ms  (%zu runs)\n",
              policy.c_str(), gw.name, median(times), percentile(times, 0.9), times.size());
}

// Times `runs` requests; returns the durations in ms, and in `firstBytes` when each answer
// began to arrive. The first answer is checked by `check`.
std::vector<double> timeRequests(Child& sidecar, const std::string& session,
                                 const std::string& method, const std::string& path,
                                 const std::string& body, int runs,
                                 const std::function<bool(const std::string&)>& check,
                                 std::vector<double>* firstBytes = nullptr) {
  std::vector<double> times;
  for (int i = 0; i < runs; ++i) {
    const std::string line = requestLine(session, "r" + std::to_string(i), method, path, body);
    const auto start = Clock::now();
    sidecar.writeLine(line);
    auto answer = sidecar.readLine(90s);
    const auto took = Clock::now() - start;
    if (!answer) break;
    if (i == 0) {
      auto v = json::parse(*answer);
      std::string decoded;
      if (v.ok() && v->find("body_base64") != nullptr) {
        auto d = base::base64::decode(v->find("body_base64")->asString());
        if (d.ok()) decoded = std::move(*d);
      }
      if (!v.ok() || member(*v, "type") != "response" || !check(decoded)) {
        std::fprintf(stderr, "%s %s: unexpected answer\n", method.c_str(), path.c_str());
        return {};
      }
    }
    times.push_back(ms(took));
    if (firstBytes) firstBytes->push_back(ms(sidecar.firstByte() - start));
  }
  return times;
}

std::string simPattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 131 + 7) & 0xFF);
  return s;
}

int run(int argc, char** argv) {
  std::string command;
  for (int i = 0; i < argc; ++i) command += (i ? " " : "") + std::string(argv[i]);
  std::printf("command: %s (inside scripts/netns/run)\n", command.c_str());
  std::printf("sidecar: %s\n", kSidecar.c_str());

  setenv("QC_COTURN_AUTH_SECRET", kTurnSecret.c_str(), 1);
  setenv("QUILLOP_SIM_TURN_SECRET", kTurnSecret.c_str(), 1);
  if (std::system((kSource + "/scripts/netns/coturn start").c_str()) != 0) return 1;
  // coturn outlives this process unless stopped, on every way out.
  struct CoturnStop {
    ~CoturnStop() { (void)std::system((kSource + "/scripts/netns/coturn stop").c_str()); }
  } coturnStop;

  const std::string cert = std::getenv("QC_TEST_CERT");
  const std::string key = std::getenv("QC_TEST_KEY");
  Child sim({kDeviceSim, "--listen", "203.0.113.10:443", "--cert", cert, "--key", key,
             "--gateway-host", "gateway.quillop.test", "--ice-servers",
             "stun:turn.quillop.test:3478,turn:turn.quillop.test:3478", "--device-addresses",
             "198.51.100.20", "--log", "/dev/null", "--control"});
  if (!sim.readLine(20s)) return 1;
  Child sidecar(
      {kSidecar, "--gateway-host", "gateway.quillop.test", "--ice-host", "turn.quillop.test"});
  Gateway simGw{"sim", &sim};
  // QC_BENCH_SIGTERM_ONLY=N: only the SIGTERM figure with 8 sessions, N times.
  if (const char* sigtermOnly = std::getenv("QC_BENCH_SIGTERM_ONLY")) {
    sigtermFigures(sim, 8, std::max(1, std::atoi(sigtermOnly)));
    return 0;
  }
  // QC_BENCH_BIG_ONLY=N: only the direct 16 MiB response, N times, for comparing builds on a
  // noisy machine.
  const char* bigOnly = std::getenv("QC_BENCH_BIG_ONLY");
  const int bigRuns = bigOnly ? std::max(1, std::atoi(bigOnly)) : 5;
  if (!bigOnly) {
    closeLineFigures(5);
    // Clients are built at the first connect of each profile; that one is not counted.
    for (const char* policy : {"DIRECT_ONLY", "TURN_ONLY"}) {
      if (auto c = connectOnce(sidecar, simGw, policy)) sidecar.ask(closeLine(c->session));
    }
    connectFigures(sidecar, simGw, "DIRECT_ONLY", 15);
    connectFigures(sidecar, simGw, "TURN_ONLY", 10);
  }

  auto direct = connectOnce(sidecar, simGw, "DIRECT_ONLY");
  if (!direct) return 1;
  const long idleRss = procKb(sidecar.pid(), "VmRSS");
  // RssFile is mostly shared library text (libcrypto, libc, libstdc++) that the system keeps
  // once for every process using it; RssAnon is what this process alone costs. Pss counts
  // each shared page in equal shares among the processes that map it.
  std::printf(
      "sidecar idle after connect: VmRSS %ld kB (RssAnon %ld kB, RssFile %ld kB, Pss %ld kB), "
      "VmHWM so far %ld kB\n",
      idleRss, procKb(sidecar.pid(), "RssAnon"), procKb(sidecar.pid(), "RssFile"),
      procKb(sidecar.pid(), "Pss", "smaps_rollup"), procKb(sidecar.pid(), "VmHWM"));

  auto small =
      timeRequests(sidecar, direct->session, "POST", "/sim/echo", "{\"ping\":1}",
                   bigOnly ? 10 : 300, [](const std::string& b) { return b == "{\"ping\":1}"; });
  std::printf("small request round trip, direct:   median %6.3f ms  p90 %6.3f ms  (%zu runs)\n",
              median(small), percentile(small, 0.9), small.size());

  const bool peakReset = resetPeak(sidecar.pid());
  constexpr size_t kBig = 16 << 20;
  const std::string expected = simPattern(kBig);
  const double sidecarCpu = cpuMs(sidecar.pid()), simCpu = cpuMs(sim.pid());
  std::vector<double> bigFirstBytes;
  auto big = timeRequests(
      sidecar, direct->session, "GET", "/sim/bytes/" + std::to_string(kBig), "", bigRuns,
      [&](const std::string& b) { return b == expected; }, &bigFirstBytes);
  const long peakRss = procKb(sidecar.pid(), "VmHWM");
  std::printf("16 MiB response, direct:            median %6.1f ms  %7.1f MB/s of body (%zu)\n",
              median(big), kBig / 1e6 / (median(big) / 1e3), big.size());
  std::printf("  the answer line begins after %.1f ms (median)\n", median(bigFirstBytes));
  const double runs = std::max<double>(1, static_cast<double>(big.size()));
  std::printf("  CPU per 16 MiB response: sidecar %.0f ms, simulator %.0f ms\n",
              (cpuMs(sidecar.pid()) - sidecarCpu) / runs, (cpuMs(sim.pid()) - simCpu) / runs);
  std::printf("sidecar peak during 16 MiB responses: VmHWM %ld kB%s\n", peakRss,
              peakReset ? "" : " (peak since start: clear_refs refused)");
  if (bigOnly) return 0;

  constexpr size_t kUpload = 2 << 20;
  const std::string upload = simPattern(kUpload);
  auto up = timeRequests(sidecar, direct->session, "PUT", "/sim/digest", upload, 5,
                         [](const std::string& b) { return b.find("2097152") != b.npos; });
  std::printf("2 MiB upload, direct:               median %6.1f ms  %7.1f MB/s of body (%zu)\n",
              median(up), kUpload / 1e6 / (median(up) / 1e3), up.size());
  sidecar.ask(closeLine(direct->session));

  if (auto relayed = connectOnce(sidecar, simGw, "TURN_ONLY")) {
    auto r = timeRequests(sidecar, relayed->session, "POST", "/sim/echo", "{\"ping\":1}", 200,
                          [](const std::string& b) { return b == "{\"ping\":1}"; });
    std::printf("small request round trip, relayed:  median %6.3f ms  p90 %6.3f ms  (%zu runs)\n",
                median(r), percentile(r, 0.9), r.size());
    auto rb = timeRequests(sidecar, relayed->session, "GET", "/sim/bytes/" + std::to_string(kBig),
                           "", 3, [&](const std::string& b) { return b == expected; });
    std::printf("16 MiB response, relayed:           median %6.1f ms  %7.1f MB/s of body (%zu)\n",
                median(rb), kBig / 1e6 / (median(rb) / 1e3), rb.size());
    sidecar.ask(closeLine(relayed->session));
  }

  sigtermFigures(sim, 8, 3);

  // The same connects with aiortc as the device; the simulator leaves the gateway's port.
  sim.writeLine(R"({"op":"quit"})");
  (void)sim.readLine(5s);
  usleep(200'000);
  Child aiortc({"/usr/bin/python3", kAiortcGateway, "--turn-secret", kTurnSecret});
  if (!aiortc.readLine(30s)) return 1;
  Gateway aioGw{"aiortc", &aiortc};
  connectFigures(sidecar, aioGw, "DIRECT_ONLY", 8);
  connectFigures(sidecar, aioGw, "TURN_ONLY", 6);
  if (auto c = connectOnce(sidecar, aioGw, "DIRECT_ONLY")) {
    auto r = timeRequests(sidecar, c->session, "POST", "/echo", "{\"ping\":1}", 100,
                          [](const std::string& b) { return b == "{\"ping\":1}"; });
    std::printf("small request round trip, direct, aiortc device: median %6.3f ms  (%zu runs)\n",
                median(r), r.size());
    sidecar.ask(closeLine(c->session));
  }
  aiortc.writeLine(R"({"op":"quit"})");

  // Every session is closed: a desktop process should now sleep until asked for something.
  std::this_thread::sleep_for(6s);
  const auto [threads0, switches0] = threadsAndSwitches(sidecar.pid());
  std::this_thread::sleep_for(3s);
  const auto [threads, switches] = threadsAndSwitches(sidecar.pid());
  std::printf(
      "sidecar idle after its sessions closed: %ld wake-ups in 3 s, %zu threads, RssAnon %ld kB\n",
      switches - switches0, threads, procKb(sidecar.pid(), "RssAnon"));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QC_NETNS_DIR") == nullptr) {
    std::vector<std::string> args = {kSource + "/scripts/netns/run"};
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    std::fflush(stdout);
    std::vector<char*> raw;
    for (auto& a : args) raw.push_back(a.data());
    raw.push_back(nullptr);
    execv(raw[0], raw.data());
    std::perror("execv scripts/netns/run");
    return 1;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return run(argc, argv);
}

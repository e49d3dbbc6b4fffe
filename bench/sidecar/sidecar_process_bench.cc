// Whole-process figures: close lines answered per second through pipes, the round trip of
// one close, and the time from exec to the version line. `cat` over the same pipes is the
// baseline for what the pipes alone cost.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

// Passed to posix_spawn so every child inherits this process's environment.
extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string kSidecar = SIDECAR_BINARY;

// in is the write end of the child's stdin, out the read end of its stdout; -1 marks an end
// already closed.
struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

// The child gets stdin from in[0] and stdout to out[1]; all four original descriptors are then
// closed in the child, and the parent closes the child's ends, so closing in gives the child EOF
// and the child's exit gives the parent EOF. args[0] must be a path, since posix_spawn does no
// PATH search.
Child spawn(const std::vector<std::string>& argv) {
  int in[2], out[2];
  if (pipe(in) != 0 || pipe(out) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&actions, fd);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  Child child;
  if (posix_spawn(&child.pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    std::perror("posix_spawn");
    std::exit(1);
  }
  posix_spawn_file_actions_destroy(&actions);
  close(in[0]);
  close(out[1]);
  child.in = in[1];
  child.out = out[0];
  return child;
}

// Stops quietly on an error or a zero-byte write, for example when the child has already exited.
void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

// Waits for the child and returns the CPU seconds it used (user, system).
std::pair<double, double> finish(Child& child) {
  if (child.in >= 0) close(child.in);
  close(child.out);
  rusage usage{};
  wait4(child.pid, nullptr, 0, &usage);
  auto seconds = [](const timeval& tv) { return tv.tv_sec + tv.tv_usec / 1e6; };
  return {seconds(usage.ru_utime), seconds(usage.ru_stime)};
}

// Request ids run r0, r1, and so on, so every line is distinct; each ends with a newline.
std::string closeLine(int i) {
  return R"({"protocol_version":1,"request_id":"r)" + std::to_string(i) +
         R"(","operation":"close","type":"close","session_id":"s1"})" + "\n";
}

const std::vector<std::string> kServing = {kSidecar, "--gateway-host", "gateway.quillop.test",
                                           "--ice-host", "turn.quillop.test"};

// Pipes `lines` lines through the program and returns the seconds until its output ends.
struct Piped {
  size_t lines = 0;
  double seconds = 0;
  double userSeconds = 0;
  double systemSeconds = 0;
};

// A separate writer thread feeds input while this thread drains output; writing everything first
// could fill both pipes and stall. The clock stops at EOF on stdout, before the join and reap. The
// writer closes in, so it is set to -1 to stop finish closing it again.
Piped pipeThrough(const std::vector<std::string>& argv, const std::string& input) {
  Child child = spawn(argv);
  const auto start = Clock::now();
  std::thread writer([&] {
    writeAll(child.in, input);
    close(child.in);
  });
  size_t lines = 0;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = read(child.out, buf.data(), buf.size());
    if (n <= 0) break;
    // Counting newlines gives the number of answer lines, however reads split them.
    lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  Piped result;
  result.seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  child.in = -1;
  std::tie(result.userSeconds, result.systemSeconds) = finish(child);
  result.lines = lines;
  return result;
}

void throughput() {
  // The same 100000 lines go through the sidecar and cat in each of three rounds.
  constexpr int kCount = 100000;
  std::string input;
  for (int i = 0; i < kCount; ++i) input += closeLine(i);
  for (int round = 0; round < 3; ++round) {
    const Piped sidecarRun = pipeThrough(kServing, input);
    const Piped catRun = pipeThrough({"/bin/cat"}, input);
    // Per-line CPU example: 0.5 s user plus system over 100000 answered lines is 5 µs per line.
    const double n = static_cast<double>(sidecarRun.lines);
    std::printf(
        "%d close lines piped: %zu answered in %.3f s = %.0f lines/s; sidecar CPU per line "
        "%.2f us (user %.2f, system %.2f); baseline cat: %.0f lines/s\n",
        kCount, sidecarRun.lines, sidecarRun.seconds, n / sidecarRun.seconds,
        1e6 * (sidecarRun.userSeconds + sidecarRun.systemSeconds) / n,
        1e6 * sidecarRun.userSeconds / n, 1e6 * sidecarRun.systemSeconds / n,
        static_cast<double>(catRun.lines) / catRun.seconds);
  }
}

// All 20000 trips use one process; each waits for a read whose last byte is a newline, so an
// answer is taken as complete when a chunk ends with one.
void roundTrip() {
  constexpr int kCount = 20000;
  Child child = spawn(kServing);
  std::vector<char> buf(1 << 16);
  std::vector<double> micros;
  micros.reserve(kCount);
  for (int i = 0; i < kCount; ++i) {
    const std::string line = closeLine(i);
    const auto start = Clock::now();
    writeAll(child.in, line);
    for (;;) {  // one answer line per request
      ssize_t n = read(child.out, buf.data(), buf.size());
      if (n <= 0 || buf[static_cast<size_t>(n) - 1] == '\n') break;
    }
    micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
  }
  finish(child);
  std::sort(micros.begin(), micros.end());
  // With 20000 sorted samples, median is index 10000 and p90 index 18000.
  std::printf("close round trip (write line, read answer), %d trips: median %.1f us, p90 %.1f us\n",
              kCount, micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
}

// Median, p90 and minimum milliseconds from exec of `argv` to its first output line.
std::vector<double> execToFirstLine(const std::vector<std::string>& argv, int runs) {
  std::vector<double> millis;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    Child child = spawn(argv);
    char buf[256];
    size_t got = 0;
    while (got < sizeof buf) {
      ssize_t n = read(child.out, buf + got, sizeof buf - got);
      if (n <= 0) break;
      got += static_cast<size_t>(n);
      if (buf[got - 1] == '\n') break;
    }
    millis.push_back(std::chrono::duration<double, std::milli>(Clock::now() - start).count());
    finish(child);
  }
  std::sort(millis.begin(), millis.end());
  return {millis[millis.size() / 2], millis[millis.size() * 9 / 10], millis.front()};
}

void startUp() {
  constexpr int kRuns = 200;
  const auto sidecarRuns = execToFirstLine({kSidecar, "--version"}, kRuns);
  // /bin/echo through the same spawn and pipes shows what process start alone costs.
  const auto echoRuns = execToFirstLine({"/bin/echo", "x"}, kRuns);
  std::printf(
      "exec to version line, %d runs: median %.2f ms, p90 %.2f ms, min %.2f ms; "
      "baseline /bin/echo: median %.2f ms, min %.2f ms\n",
      kRuns, sidecarRuns[0], sidecarRuns[1], sidecarRuns[2], echoRuns[0], echoRuns[2]);
}

}  // namespace

int main() {
  // With SIGPIPE ignored, writing to a child that has exited fails with an error instead of
  // killing the benchmark.
  signal(SIGPIPE, SIG_IGN);
  throughput();
  roundTrip();
  startUp();
  return 0;
}

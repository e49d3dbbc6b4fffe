// Whole-process figures: close lines answered per second through pipes, the round trip of
// one close, and the time from exec to the version line. `cat` over the same pipes is the
// baseline for what the pipes alone cost.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

const std::string sidecar = SIDECAR_BINARY;

struct Child {
  pid_t pid = -1;
  int in = -1;
  int out = -1;
};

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

void writeAll(int fd, const std::string& data) {
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return;
    done += static_cast<size_t>(n);
  }
}

void finish(Child& child) {
  if (child.in >= 0) close(child.in);
  close(child.out);
  waitpid(child.pid, nullptr, 0);
}

std::string closeLine(int i) {
  return R"({"protocol_version":1,"request_id":"r)" + std::to_string(i) +
         R"(","operation":"close","type":"close","session_id":"s1"})" + "\n";
}

const std::vector<std::string> serving = {sidecar, "--gateway-host", "gateway.quillop.test",
                                          "--ice-host", "turn.quillop.test"};

// Pipes `lines` lines through the program and returns the seconds until its output ends.
double pipeThrough(const std::vector<std::string>& argv, const std::string& input,
                   size_t* outputLines) {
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
    lines += static_cast<size_t>(std::count(buf.data(), buf.data() + n, '\n'));
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  writer.join();
  child.in = -1;
  finish(child);
  *outputLines = lines;
  return seconds;
}

void throughput() {
  constexpr int count = 100000;
  std::string input;
  for (int i = 0; i < count; ++i) input += closeLine(i);
  for (int round = 0; round < 3; ++round) {
    size_t answered = 0, echoed = 0;
    const double sidecarSeconds = pipeThrough(serving, input, &answered);
    const double catSeconds = pipeThrough({"/bin/cat"}, input, &echoed);
    std::printf(
        "close lines piped: %zu answered in %.3f s = %.0f lines/s (%.2f us/line); "
        "baseline cat: %.0f lines/s\n",
        answered, sidecarSeconds, answered / sidecarSeconds, 1e6 * sidecarSeconds / answered,
        echoed / catSeconds);
  }
}

void roundTrip() {
  constexpr int count = 20000;
  Child child = spawn(serving);
  std::vector<char> buf(1 << 16);
  std::vector<double> micros;
  micros.reserve(count);
  for (int i = 0; i < count; ++i) {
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
  std::printf("close round trip (write line, read answer), %d trips: median %.1f us, p90 %.1f us\n",
              count, micros[micros.size() / 2], micros[micros.size() * 9 / 10]);
}

void startUp() {
  constexpr int count = 200;
  std::vector<double> millis;
  for (int i = 0; i < count; ++i) {
    const auto start = Clock::now();
    Child child = spawn({sidecar, "--version"});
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
  std::printf("exec to version line, %d runs: median %.2f ms, p90 %.2f ms, min %.2f ms\n", count,
              millis[millis.size() / 2], millis[millis.size() * 9 / 10], millis.front());
}

}  // namespace

int main() {
  signal(SIGPIPE, SIG_IGN);
  throughput();
  roundTrip();
  startUp();
  return 0;
}

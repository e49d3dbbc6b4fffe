// A child process with line-based standard input and output, and its standard error
// collected, for end-to-end tests against other programs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace testing_support {

// Unlike ChildProcess, it uses fork and execv with blocking pipes, and a thread drains standard
// error into errText_ so the child never blocks on it.
class LineProcess {
 public:
  explicit LineProcess(const std::vector<std::string>& argv) {
    int in[2], out[2], err[2];
    // The copies made by dup2 in the child do not carry close-on-exec, so execv keeps 0, 1 and 2
    // and drops every original pipe end. If a pipe fails, pid_ and every descriptor stay -1, so
    // writeLine and readLine fail.
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0 || pipe2(err, O_CLOEXEC) != 0) {
      return;
    }
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      dup2(err[1], 2);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      // Reached only when execv fails, so wait() then reports 127.
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    close(err[1]);
    in_ = in[1];
    out_ = out[0];
    err_ = err[0];
    // The thread ends once read returns 0, that is, when every write end of the error pipe, the
    // child's included, is closed.
    errReader_ = std::thread([this] {
      char chunk[4096];
      for (ssize_t n; (n = ::read(err_, chunk, sizeof chunk)) > 0;) errText_.append(chunk, n);
    });
  }
  // wait() reaps the child and joins the reader before the read ends are closed.
  ~LineProcess() {
    closeInput();
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      wait();
    }
    if (errReader_.joinable()) errReader_.join();
    if (out_ >= 0) close(out_);
    if (err_ >= 0) close(err_);
  }

  // Loops over partial writes; a write that returns zero or fails makes the whole line report
  // false.
  bool writeLine(const std::string& line) {
    if (in_ < 0) return false;
    std::string data = line + "\n";
    for (size_t off = 0; off < data.size();) {
      ssize_t n = ::write(in_, data.data() + off, data.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }

  // The next line of output, or nullopt at its end or when `limit` passes.
  std::optional<std::string> readLine(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      if (auto nl = buffer_.find('\n'); nl != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || out_ < 0) return std::nullopt;
      pollfd p{out_, POLLIN, 0};
      // A timeout, a poll error, end of output and a read error all give nullopt, and a partial
      // line stays in buffer_ for the next call.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(out_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buffer_.append(chunk, static_cast<size_t>(n));
    }
  }

  void closeInput() {
    if (in_ >= 0) close(in_);
    in_ = -1;
  }

  // Waits for the exit (killing the child after `limit`) and returns its exit status, or
  // -1 when it did not exit normally.
  int wait(std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    if (pid_ <= 0) return exitStatus_;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    int status = 0;
    // Checks every 10 ms; past the deadline it kills the child and blocks until it is reaped.
    while (waitpid(pid_, &status, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() > deadline) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    pid_ = -1;
    // Cached, so later calls and the destructor return it without waiting again.
    exitStatus_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    if (errReader_.joinable()) errReader_.join();
    return exitStatus_;
  }

  pid_t pid() const { return pid_; }

  // Standard error so far (complete once wait() has returned).
  const std::string& errorText() const { return errText_; }
  // Its last non-empty line.
  std::string lastErrorLine() const {
    // Trailing line feeds are trimmed first, so "a\nb\n\n" gives "b".
    std::string s = errText_;
    while (!s.empty() && s.back() == '\n') s.pop_back();
    auto nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1, out_ = -1, err_ = -1;
  int exitStatus_ = -1;
  std::string buffer_;
  std::string errText_;
  std::thread errReader_;
};

}  // namespace testing_support

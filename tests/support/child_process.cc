/*
 * Starts a program with posix_spawn, with its standard input, output and error on nonblocking
 * pipes. pump makes one round of polling: it writes pending input and appends any output to
 * outData_ and errData_. write, readLine, finish and waitExit loop on pump until their condition
 * holds, so output keeps draining while input is written and the child does not block on a full
 * pipe unless holdStdout asks for it. readLine consumes outData_ from the outTaken_ offset, and
 * finish returns only the unread rest. A stream's descriptor becomes -1 once it ends or fails,
 * which is how the loops know to stop.
 */
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

extern char** environ;

namespace testing_support {

namespace {

// A guard against a child that never ends; far above what any test needs.
constexpr int kStallLimitMs = 120'000;

// The message comes from errno, so a caller whose failing call returns its error code must copy
// that code into errno first.
void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string(what) + ": " + std::strerror(errno));
}

// Safe to repeat: the descriptor is left at -1.
void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, Options options) {
  // Our own writes to a child that has gone must fail, not kill the test.
  ::signal(SIGPIPE, SIG_IGN);
  int in[2], out[2], err[2];
  check(::pipe(in) == 0 && ::pipe(out) == 0 && ::pipe(err) == 0, "pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  // The child keeps only descriptors 0, 1 and 2; if it held its own input's write end, it would
  // never see end of input.
  for (int fd : {in[0], in[1], out[0], out[1], err[0], err[1]}) {
    posix_spawn_file_actions_addclose(&actions, fd);
  }
  // The child starts with default dispositions and nothing blocked, as a host would start it.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  // posix_spawn does not search PATH, so argv[0] must be a path; the environment is inherited.
  int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  // posix_spawn returns its error instead of setting errno.
  errno = rc;
  check(rc == 0, "posix_spawn");

  ::close(in[0]);
  ::close(out[1]);
  ::close(err[1]);
  in_ = in[1];
  out_ = out[0];
  err_ = err[0];
  // With no reader, the child's writes to standard output raise SIGPIPE, or fail with EPIPE if it
  // ignores that signal.
  if (!options.readStdout) closeFd(out_);
  holdStdout_ = options.holdStdout;
  if (holdStdout_) check(::fcntl(out_, F_SETPIPE_SZ, 4096) >= 0, "F_SETPIPE_SZ");
  for (int fd : {in_, out_, err_}) {
    // Nonblocking, so a read or write in pump never waits beyond what poll reported.
    if (fd >= 0) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  }
}

// Reaping after SIGKILL leaves no zombie; finish and waitExit set pid_ to -1, so nothing is killed
// after them.
ChildProcess::~ChildProcess() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

// Standard output is left out when readOut is false, so a held pipe stays full. A poll timeout
// throws, and EINTR returns so the caller loops. A write error other than EAGAIN or EINTR, such as
// EPIPE after the child closed its input, marks inputBroken_. A read of 0 means end of stream, so
// the descriptor is closed and drops out of later polls.
void ChildProcess::pump(std::string_view* pending, bool readOut) {
  pollfd fds[3];
  nfds_t n = 0;
  int* owners[3];
  if (pending != nullptr && in_ >= 0) {
    fds[n] = {in_, POLLOUT, 0};
    owners[n++] = &in_;
  }
  for (int* fd : {&out_, &err_}) {
    if (fd == &out_ && !readOut) continue;
    if (*fd >= 0) {
      fds[n] = {*fd, POLLIN, 0};
      owners[n++] = fd;
    }
  }
  if (n == 0) return;
  int ready = ::poll(fds, n, kStallLimitMs);
  if (ready < 0 && errno == EINTR) return;
  check(ready >= 0, "poll");
  if (ready == 0) throw std::runtime_error("child process stalled");
  for (nfds_t i = 0; i < n; ++i) {
    if (fds[i].revents == 0) continue;
    int& fd = *owners[i];
    if (&fd == &in_) {
      ssize_t w = ::write(in_, pending->data(), pending->size());
      if (w > 0) {
        pending->remove_prefix(static_cast<size_t>(w));
      } else if (w < 0 && errno != EAGAIN && errno != EINTR) {
        inputBroken_ = true;
        closeFd(in_);
      }
      continue;
    }
    char buf[65536];
    ssize_t r = ::read(fd, buf, sizeof buf);
    if (r > 0) {
      (&fd == &out_ ? outData_ : errData_).append(buf, static_cast<size_t>(r));
    } else if (r == 0 || (errno != EAGAIN && errno != EINTR)) {
      closeFd(fd);
    }
  }
}

bool ChildProcess::write(std::string_view data) {
  while (!data.empty() && in_ >= 0) pump(&data, !holdStdout_);
  return data.empty() && !inputBroken_;
}

// With outData_ "ab\ncd" and outTaken_ 0, the first call returns "ab" and sets outTaken_ to 3. The
// next call pumps until output ends, then returns "cd", and every call after that returns an empty
// string.
std::string ChildProcess::readLine() {
  for (;;) {
    size_t lf = outData_.find('\n', outTaken_);
    if (lf != std::string::npos) {
      std::string line = outData_.substr(outTaken_, lf - outTaken_);
      outTaken_ = lf + 1;
      return line;
    }
    if (out_ < 0) {
      std::string rest = outData_.substr(outTaken_);
      outTaken_ = outData_.size();
      return rest;
    }
    pump(nullptr);
  }
}

void ChildProcess::closeInput() {
  closeFd(in_);
}

void ChildProcess::signal(int sig) {
  ::kill(pid_, sig);
}

Finished ChildProcess::finish() {
  closeInput();
  while (out_ >= 0 || err_ >= 0) pump(nullptr);
  Finished result;
  int status = 0;
  check(::waitpid(pid_, &status, 0) == pid_, "waitpid");
  pid_ = -1;
  // exitStatus stays -1 when a signal ended the child.
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  result.out = outData_.substr(outTaken_);
  result.err = errData_;
  return result;
}

bool ChildProcess::shrinkOutputPipe() {
  return out_ >= 0 && ::fcntl(out_, F_SETPIPE_SZ, 4096) >= 0;
}

size_t ChildProcess::unreadOutput() const {
  int n = 0;
  if (out_ < 0 || ::ioctl(out_, FIONREAD, &n) != 0) return 0;
  return static_cast<size_t>(n);
}

// Checks every 10 ms without blocking. After the exit only standard error is drained, so out stays
// empty and unreadOutput still reports what is in the pipe.
std::optional<Finished> ChildProcess::waitExit(std::chrono::milliseconds guard) {
  const auto end = std::chrono::steady_clock::now() + guard;
  int status = 0;
  for (;;) {
    pid_t got = ::waitpid(pid_, &status, WNOHANG);
    check(got >= 0, "waitpid");
    if (got == pid_) break;
    if (std::chrono::steady_clock::now() > end) return std::nullopt;
    ::usleep(10'000);
  }
  pid_ = -1;
  Finished result;
  if (WIFEXITED(status)) result.exitStatus = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) result.signal = WTERMSIG(status);
  while (err_ >= 0) pump(nullptr, false);
  result.err = errData_;
  return result;
}

Finished run(const std::vector<std::string>& argv, std::string_view input) {
  ChildProcess child(argv);
  child.write(input);
  return child.finish();
}

}  // namespace testing_support

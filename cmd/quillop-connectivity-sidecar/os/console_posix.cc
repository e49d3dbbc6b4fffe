#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "cmd/quillop-connectivity-sidecar/os/console.h"

namespace sidecar {

namespace {

// Reads wait on standard input and on a wake-up pipe together; close() writes to the pipe.
class PosixConsoleInput final : public ConsoleInput {
 public:
  PosixConsoleInput(int wakeRead, int wakeWrite) : wakeRead_(wakeRead), wakeWrite_(wakeWrite) {}
  ~PosixConsoleInput() override {
    ::close(wakeRead_);
    ::close(wakeWrite_);
  }

  base::Result<size_t> read(char* buffer, size_t size) override {
    for (;;) {
      if (closed_.load()) return closedError();
      pollfd fds[2] = {{STDIN_FILENO, POLLIN, 0}, {wakeRead_, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return base::Error::make(std::string("standard input: poll: ") + std::strerror(errno));
      }
      if (fds[1].revents != 0 || closed_.load()) return closedError();
      if (fds[0].revents == 0) continue;
      ssize_t n = ::read(STDIN_FILENO, buffer, size);
      if (n >= 0) return static_cast<size_t>(n);
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Error::make(std::string("standard input: ") + std::strerror(errno));
    }
  }

  void close() override {
    if (closed_.exchange(true)) return;
    const char byte = 1;
    // The pipe stays readable from now on, so every later poll returns at once too.
    while (::write(wakeWrite_, &byte, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  static base::Error closedError() {
    static const base::Error kErr = base::Error::make("standard input closed");
    return kErr;
  }

  int wakeRead_;
  int wakeWrite_;
  std::atomic<bool> closed_{false};
};

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // The host may hand us a non-blocking pipe: wait until it drains.
      pollfd out = {fd, POLLOUT, 0};
      if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return;
  }
}

}  // namespace

base::Result<std::unique_ptr<ConsoleInput>> ConsoleInput::standardInput() {
  int fds[2];
  if (::pipe(fds) != 0) {
    return base::Error::make(std::string("wake-up pipe: ") + std::strerror(errno));
  }
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ConsoleInput>(new PosixConsoleInput(fds[0], fds[1]));
}

void writeStandardOutput(std::string_view data) {
  writeAll(STDOUT_FILENO, data);
}

void writeStandardError(std::string_view data) {
  writeAll(STDERR_FILENO, data);
}

}  // namespace sidecar

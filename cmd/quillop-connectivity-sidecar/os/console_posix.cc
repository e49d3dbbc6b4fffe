#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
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

// A response line runs to tens of megabytes; a host reading it through a default 64 KiB pipe
// would be woken for every sixteen pages.
constexpr int kWantedPipeBytes = 1 << 20;

bool isPipe(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode);
}

// True when `fd` is a pipe; asks for a larger one (refused above the system's limit for
// unprivileged processes, and the pipe then stays as it is).
bool preparePipe(int fd) {
  if (!isPipe(fd)) return false;
#ifdef F_SETPIPE_SZ
  if (::fcntl(fd, F_GETPIPE_SZ) < kWantedPipeBytes) {
    (void)::fcntl(fd, F_SETPIPE_SZ, kWantedPipeBytes);
  }
#endif
  return true;
}

// Standard output can be abandoned from another thread: a wake-up pipe, made once, that
// becomes readable for good.
struct OutputGate {
  std::atomic<bool> abandoned{false};
  int wake[2] = {-1, -1};
  // Writes to a pipe take what fits without waiting, where the kernel allows that per call;
  // cleared at the first refusal, and PIPE_BUF bytes at a time are written instead.
  std::atomic<bool> writeNoWait{preparePipe(STDOUT_FILENO)};

  OutputGate() {
    if (::pipe(wake) != 0) {
      wake[0] = wake[1] = -1;
      return;
    }
    for (int fd : wake) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  }
};

OutputGate& outputGate() {
  // Never destroyed: the signal task may still use it while the process exits.
  static OutputGate* gate = new OutputGate();
  return *gate;
}

// One write that never waits for the host: as much as the pipe takes now (EAGAIN when
// nothing fits), or PIPE_BUF bytes, which a pipe reported writable takes without blocking.
ssize_t writeWithoutWaiting(int fd, std::string_view data, OutputGate& gate) {
#ifdef RWF_NOWAIT
  if (gate.writeNoWait.load(std::memory_order_relaxed)) {
    iovec v{const_cast<char*>(data.data()), data.size()};
    const ssize_t n = ::pwritev2(fd, &v, 1, -1, RWF_NOWAIT);
    if (n >= 0 || (errno != EOPNOTSUPP && errno != EINVAL && errno != ENOSYS)) return n;
    gate.writeNoWait.store(false, std::memory_order_relaxed);
  }
#endif
  return ::write(fd, data.data(), std::min<size_t>(data.size(), PIPE_BUF));
}

// Writes wait for room first, together with the wake-up pipe, and then write only what the
// pipe takes without blocking, so a host that stops reading never holds the writer beyond
// the next wake-up.
bool writeAll(int fd, std::string_view data, OutputGate* gate) {
  while (!data.empty()) {
    if (gate != nullptr) {
      if (gate->abandoned.load()) return false;
      pollfd fds[2] = {{fd, POLLOUT, 0}, {gate->wake[0], POLLIN, 0}};
      if (::poll(fds, gate->wake[0] >= 0 ? 2 : 1, -1) < 0) {
        if (errno == EINTR) continue;
        return true;
      }
      if (fds[1].revents != 0 || gate->abandoned.load()) return false;
    }
    ssize_t n = gate != nullptr ? writeWithoutWaiting(fd, data, *gate)
                                : ::write(fd, data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      // Full again, or the host handed us a non-blocking pipe: wait until it drains.
      if (gate != nullptr) continue;
      pollfd out = {fd, POLLOUT, 0};
      if (::poll(&out, 1, -1) >= 0 || errno == EINTR) continue;
    }
    return true;
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<ConsoleInput>> ConsoleInput::standardInput() {
  // A request line may carry megabytes of Base64 too.
  (void)preparePipe(STDIN_FILENO);
  int fds[2];
  if (::pipe(fds) != 0) {
    return base::Error::make(std::string("wake-up pipe: ") + std::strerror(errno));
  }
  for (int fd : fds) ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return std::unique_ptr<ConsoleInput>(new PosixConsoleInput(fds[0], fds[1]));
}

bool writeStandardOutput(std::string_view data) {
  return writeAll(STDOUT_FILENO, data, &outputGate());
}

void abandonStandardOutput() {
  OutputGate& gate = outputGate();
  if (gate.abandoned.exchange(true) || gate.wake[1] < 0) return;
  const char byte = 1;
  while (::write(gate.wake[1], &byte, 1) < 0 && errno == EINTR) {
  }
}

void writeStandardError(std::string_view data) {
  writeAll(STDERR_FILENO, data, nullptr);
}

}  // namespace sidecar

#include "cmd/quillop-connectivity-sidecar/os/memory.h"

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>

namespace sidecar {
namespace {

constexpr auto kQuietBeforeRelease = std::chrono::seconds(2);

// One waiting thread, started on first use and never joined: it holds nothing at exit.
class Releaser {
 public:
  void later() {
    bool waiting;
    {
      std::lock_guard lock(mu_);
      // A thread already waiting finds the later deadline when its own comes: a large answer
      // calls this for each piece it writes, which should not wake the thread each time.
      waiting = deadline_.has_value();
      deadline_ = std::chrono::steady_clock::now() + kQuietBeforeRelease;
      if (!started_) {
        try {
          std::thread([this] { run(); }).detach();
          started_ = true;
        } catch (const std::exception&) {
          // No thread now: the next large answer tries again.
          deadline_.reset();
          return;
        }
      }
    }
    if (!waiting) wake_.notify_one();
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      wake_.wait(lock, [&] { return deadline_.has_value(); });
      // A later large answer moves the deadline on.
      while (std::chrono::steady_clock::now() < *deadline_) wake_.wait_until(lock, *deadline_);
      deadline_.reset();
      lock.unlock();
#if defined(__GLIBC__)
      (void)malloc_trim(0);
#endif
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  std::optional<std::chrono::steady_clock::time_point> deadline_;
  bool started_ = false;
};

}  // namespace

void tuneAllocator() {
#if defined(__GLIBC__)
  // One arena for every thread. A second one kept a large response's body (built on the
  // callback thread) resident for good: malloc_trim frees the top of the main arena only, and
  // after a 16 MiB body the adapted trim threshold (twice the mmap threshold) is never reached.
  // The session's threads allocate little, so they barely contend. The mmap threshold is left
  // to adapt: fixing it low hands each 16 MiB body back to the system at once, and faulting
  // it in again made a large response about five times slower.
  (void)mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseFreedMemoryLater() {
  static Releaser* releaser = new Releaser;  // never destroyed: its thread outlives main
  releaser->later();
}

}  // namespace sidecar

#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <cstring>
#include <exception>
#include <mutex>
#include <thread>

#include "cmd/quillop-connectivity-sidecar/os/signals.h"

namespace sidecar {

namespace {

// The signals stay blocked in every thread (threads inherit the mask), and one thread takes
// them with sigwait, so no handler ever runs in an arbitrary thread.
class PosixSignalSubscription final : public SignalSubscription {
 public:
  PosixSignalSubscription(sigset_t set, std::function<void()> onFirst)
      : set_(set), onFirst_(std::move(onFirst)) {
    thread_ = std::thread([this] { run(); });
  }

  ~PosixSignalSubscription() override {
    stop();
    {
      std::lock_guard lock(mu_);
      exiting_ = true;
    }
    // Wake sigwait; the thread sees exiting_ and returns. Signals stay blocked afterwards,
    // so any that still arrive stay pending and harmless.
    pthread_kill(thread_.native_handle(), SIGTERM);
    thread_.join();
  }

  void stop() override {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }

 private:
  void run() {
    for (;;) {
      int signal = 0;
      if (sigwait(&set_, &signal) != 0) continue;
      std::function<void()> call;
      {
        std::lock_guard lock(mu_);
        if (exiting_) return;
        if (stopped_ || fired_) continue;
        fired_ = true;
        call = std::move(onFirst_);
      }
      try {
        call();
      } catch (...) {
        // The first signal's work is done or never will be; later ones are absorbed as ever.
      }
    }
  }

  sigset_t set_;
  std::function<void()> onFirst_;
  std::mutex mu_;
  bool stopped_ = false;
  bool fired_ = false;
  bool exiting_ = false;
  std::thread thread_;
};

}  // namespace

base::Result<std::unique_ptr<SignalSubscription>> subscribeToSignals(
    std::function<void()> onFirst) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  if (int err = pthread_sigmask(SIG_BLOCK, &set, nullptr); err != 0) {
    return base::Error::make(std::string("blocking signals: ") + std::strerror(err));
  }
  try {
    return std::unique_ptr<SignalSubscription>(
        new PosixSignalSubscription(set, std::move(onFirst)));
  } catch (const std::exception&) {
    return base::Error::make("no thread to take signals");
  }
}

void ignoreBrokenPipe() {
  ::signal(SIGPIPE, SIG_IGN);
}

}  // namespace sidecar

#include "rtc/sctp/usrsctp_timers.h"

#include <usrsctp.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <thread>

namespace rtc::sctp::usrsctp {
namespace {

using Clock = std::chrono::steady_clock;

// usrsctp's own timer thread ticks this often; its timers are counted in such ticks.
constexpr auto kTick = std::chrono::milliseconds(10);
// Long enough for the timers that free a closed association and its socket.
constexpr auto kAfterLast = std::chrono::seconds(5);

class TimerThread {
 public:
  void needed() {
    {
      std::lock_guard lock(mu_);
      if (!started_) {
        // Never joined: it may hold usrsctp's locks while the process exits. Marked started
        // only once it runs: a thread that could not be made is tried again by the next user.
        std::thread([this] { run(); }).detach();
        started_ = true;
      }
      ++users_;
    }
    wake_.notify_one();
  }

  void released() {
    std::lock_guard lock(mu_);
    if (users_ > 0 && --users_ == 0) lastLeft_ = Clock::now();
  }

 private:
  [[noreturn]] void run() {
    std::unique_lock lock(mu_);
    Clock::time_point counted = Clock::now();
    for (;;) {
      if (users_ == 0 && Clock::now() - lastLeft_ >= kAfterLast) {
        wake_.wait(lock, [&] { return users_ > 0; });
        // Time asleep with nothing registered is not owed to any timer.
        counted = Clock::now();
      }
      wake_.wait_for(lock, kTick);
      const auto elapsed =
          std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - counted);
      if (elapsed.count() <= 0) continue;
      // The remainder below a millisecond is carried into the next tick.
      counted += elapsed;
      lock.unlock();
      usrsctp_handle_timers(static_cast<uint32_t>(elapsed.count()));
      lock.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable wake_;
  int users_ = 0;
  bool started_ = false;
  Clock::time_point lastLeft_{};
};

TimerThread& timerThread() {
  static auto* t = new TimerThread();  // never destroyed: its thread outlives main
  return *t;
}

}  // namespace

void timersNeeded() {
  timerThread().needed();
}

void timersReleased() {
  timerThread().released();
}

}  // namespace rtc::sctp::usrsctp

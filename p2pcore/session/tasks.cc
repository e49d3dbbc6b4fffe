#include <algorithm>
#include <chrono>
#include <thread>

#include "p2pcore/errors.h"
#include "p2pcore/session/session.h"

namespace p2pcore {
namespace {

// Made at start: when it is needed there may be no memory left to make it.
const base::Error kTaskFailed = makeError(kSdkConnectionClosed, "session task failed");

}  // namespace

Session::~Session() {
  // Every task waits on the session's context, so cancelling it lets them all finish.
  root_.second();
  std::vector<std::thread> running;
  {
    std::lock_guard lock(tasksMu_);
    running.swap(tasks_);
  }
  for (std::thread& t : running) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  }
}

bool Session::startTask(std::function<void()> fn) {
  std::lock_guard lock(tasksMu_);
  try {
    tasks_.emplace_back([this, fn = std::move(fn)] { runGuarded(fn); });
  } catch (const std::exception&) {
    // No thread (or no room to record it): the caller decides what the session does instead.
    return false;
  }
  return true;
}

base::Error Session::failInternally() noexcept {
  try {
    shutdown(kTaskFailed, ConnectionState::kFailed, false);
  } catch (...) {
    // Not even the shutdown could run; the session's context is cancelled at least, so every
    // wait of the session ends.
    root_.second();
  }
  return kTaskFailed;
}

bool Session::startExpiry(Time expiresAt, const WallClock& clock) {
  // A monotonic timer for the time left now; bounded so the deadline cannot overflow.
  constexpr auto kLongest = std::chrono::hours(24 * 366 * 10);
  const Time now = clock();
  Time::duration left = expiresAt > now ? expiresAt - now : Time::duration::zero();
  left = std::min<Time::duration>(left, kLongest);
  const base::Clock::time_point deadline =
      base::Clock::now() + std::chrono::duration_cast<base::Clock::duration>(left);
  return startTask([this, deadline] {
    if (ctx()->waitUntil(deadline)) return;  // the session ended first
    shutdown(makeError(kSdkConnectionClosed, "session expired"), ConnectionState::kClosed, true);
  });
}

}  // namespace p2pcore

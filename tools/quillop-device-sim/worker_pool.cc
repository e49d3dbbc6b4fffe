#include "tools/quillop-device-sim/worker_pool.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace devsim {

// An idle thread's own slot: a job is handed to one thread by name, so no wake-up meant for
// one waiter can reach another while the job waits.
struct Waiting {
  std::condition_variable cv;
  std::function<void()> job;
};

struct WorkerPool::State {
  explicit State(std::chrono::milliseconds idle) : idleTime(idle) {}
  const std::chrono::milliseconds idleTime;
  mutable std::mutex mu;
  std::vector<Waiting*> idle;  // the most recently idle last: its stack and caches are warm
  size_t threads = 0;
  bool closed = false;
};

WorkerPool::WorkerPool(std::chrono::milliseconds idleTime)
    : state_(std::make_shared<State>(idleTime)) {}

WorkerPool::~WorkerPool() {
  std::lock_guard lock(state_->mu);
  state_->closed = true;
  for (Waiting* w : state_->idle) w->cv.notify_one();
}

void WorkerPool::run(std::function<void()> job) {
  {
    std::lock_guard lock(state_->mu);
    if (!state_->idle.empty()) {
      Waiting* w = state_->idle.back();
      state_->idle.pop_back();
      w->job = std::move(job);
      w->cv.notify_one();
      return;
    }
    ++state_->threads;
  }
  std::thread(work, state_, std::move(job)).detach();
}

void WorkerPool::work(std::shared_ptr<State> state, std::function<void()> job) {
  for (;;) {
    job();
    job = nullptr;  // what the job holds goes now, not when the next one comes
    std::unique_lock lock(state->mu);
    Waiting me;
    if (!state->closed) {
      state->idle.push_back(&me);
      me.cv.wait_for(lock, state->idleTime, [&] { return me.job || state->closed; });
    }
    if (me.job) {
      job = std::move(me.job);
      continue;
    }
    std::erase(state->idle, &me);
    --state->threads;
    return;
  }
}

size_t WorkerPool::threads() const {
  std::lock_guard lock(state_->mu);
  return state_->threads;
}

size_t WorkerPool::idleThreads() const {
  std::lock_guard lock(state_->mu);
  return state_->idle.size();
}

}  // namespace devsim

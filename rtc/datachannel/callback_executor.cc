#include "rtc/datachannel/callback_executor.h"

namespace rtc {

namespace {

// The executor threads that have not ended yet, counted by the threads themselves.
struct LiveThreads {
  std::mutex mu;
  std::condition_variable ended;
  size_t count = 0;
};

LiveThreads& liveThreads() {
  static LiveThreads* live = new LiveThreads;  // never destroyed: threads may outlive main
  return *live;
}

}  // namespace

CallbackExecutor::CallbackExecutor() : shared_(std::make_shared<Shared>()) {
  {
    std::lock_guard lock(liveThreads().mu);
    ++liveThreads().count;
  }
  try {
    thread_ = std::thread(&CallbackExecutor::run, shared_);
  } catch (...) {
    std::lock_guard lock(liveThreads().mu);
    --liveThreads().count;
    throw;
  }
}

bool CallbackExecutor::waitForAllThreads(std::chrono::milliseconds timeout) {
  LiveThreads& live = liveThreads();
  std::unique_lock lock(live.mu);
  return live.ended.wait_for(lock, timeout, [&] { return live.count == 0; });
}

CallbackExecutor::~CallbackExecutor() {
  shutdown();
}

void CallbackExecutor::shutdown() {
  std::deque<std::function<void()>> dropped;
  {
    std::lock_guard lock(shared_->mu);
    shared_->stopping = true;
    dropped.swap(shared_->queue);
  }
  shared_->cv.notify_all();
  std::lock_guard lock(joinMu_);
  if (!thread_.joinable()) return;
  if (runningInThisThread()) {
    thread_.detach();
  } else {
    thread_.join();
  }
  // `dropped` may own the last references to objects that post here; it goes last.
}

void CallbackExecutor::post(std::function<void()> fn) {
  {
    std::lock_guard lock(shared_->mu);
    if (shared_->stopping) return;
    shared_->queue.push_back(std::move(fn));
  }
  shared_->cv.notify_one();
}

void CallbackExecutor::release() {
  {
    std::lock_guard lock(shared_->mu);
    shared_->released = true;
  }
  shared_->cv.notify_all();
}

void CallbackExecutor::onFailure(std::function<void()> fn) {
  std::lock_guard lock(shared_->mu);
  shared_->failed = std::move(fn);
}

void CallbackExecutor::deliver(Shared& shared, std::function<void()>& fn) {
  try {
    fn();
    return;
  } catch (...) {
  }
  std::function<void()> failed;
  {
    std::lock_guard lock(shared.mu);
    failed = shared.failed;
  }
  if (!failed) return;
  try {
    failed();
  } catch (...) {
    // Nothing is left to tell: the owner's own timers end what it was for.
  }
}

void CallbackExecutor::run(std::shared_ptr<Shared> shared) {
  // Counted out last, after every callback and what it owned is gone.
  struct CountOut {
    ~CountOut() {
      LiveThreads& live = liveThreads();
      std::lock_guard lock(live.mu);
      if (--live.count == 0) live.ended.notify_all();
    }
  } countOut;
  for (;;) {
    std::function<void()> fn;
    {
      std::unique_lock lock(shared->mu);
      shared->cv.wait(
          lock, [&] { return shared->stopping || shared->released || !shared->queue.empty(); });
      if (shared->stopping) return;
      if (shared->queue.empty()) {
        shared->stopping = true;  // released, and all delivered
        return;
      }
      fn = std::move(shared->queue.front());
      shared->queue.pop_front();
    }
    deliver(*shared, fn);
  }
}

}  // namespace rtc

#include "rtc/datachannel/callback_executor.h"

namespace rtc {

CallbackExecutor::CallbackExecutor() : shared_(std::make_shared<Shared>()) {
  thread_ = std::thread(&CallbackExecutor::run, shared_);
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

void CallbackExecutor::run(std::shared_ptr<Shared> shared) {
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
    fn();
  }
}

}  // namespace rtc

// A serial executor on a thread of its own: the stack's events reach the application
// here, in order, never on the network thread, so a callback may block or close.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

namespace rtc {

class CallbackExecutor {
 public:
  CallbackExecutor();
  // Pending callbacks are dropped. Safe to run on the executor's own thread (the thread
  // then ends by itself after the current callback).
  ~CallbackExecutor();
  CallbackExecutor(const CallbackExecutor&) = delete;
  CallbackExecutor& operator=(const CallbackExecutor&) = delete;

  void post(std::function<void()> fn);
  // Stops delivery: pending callbacks are dropped, later posts ignored, and the call
  // waits for a running callback unless made from one. Idempotent.
  void shutdown();
  // Lets the thread end once its queue runs dry, for an owner that will post no more:
  // what is posted until then is delivered, later posts are ignored. Never waits;
  // shutdown() still joins the thread.
  void release();
  bool runningInThisThread() const { return std::this_thread::get_id() == thread_.get_id(); }
  // Runs on the executor's thread after a callback threw (out of memory, no thread for a
  // helper): that callback's work is lost, so its owner fails what it was for. Later
  // callbacks are still delivered.
  void onFailure(std::function<void()> fn);

  // Waits up to `timeout` for every executor thread in the process to end; true when none
  // is left. For a process about to exit: a thread that shut its own executor down (by
  // releasing the last owner from a callback) runs on detached, and may still be freeing
  // what its callback owned while the libraries it uses tear down at exit.
  static bool waitForAllThreads(std::chrono::milliseconds timeout);

 private:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::function<void()>> queue;
    bool stopping = false;
    bool released = false;
    std::function<void()> failed;
  };
  static void deliver(Shared& shared, std::function<void()>& fn);
  static void run(std::shared_ptr<Shared> shared);

  std::shared_ptr<Shared> shared_;
  std::mutex joinMu_;
  std::thread thread_;
};

}  // namespace rtc

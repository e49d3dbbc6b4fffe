// The one thread a peer connection's sockets, timers and state machines run on: an
// io_context kept alive by a work guard until release() or stop(), which let the last
// writes drain.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

namespace rtc {

class NetworkThread {
 public:
  NetworkThread();
  // Stops the thread if stop() has not.
  ~NetworkThread();
  NetworkThread(const NetworkThread&) = delete;
  NetworkThread& operator=(const NetworkThread&) = delete;

  // `ended` runs on the thread once its loop has ended; `failed` runs on it after a handler
  // threw (out of memory, no thread for a helper), before the loop goes on without that
  // handler's work.
  void start(std::function<void()> ended = {}, std::function<void()> failed = {});

  boost::asio::io_context& io() { return *io_; }
  // Shared with what outlives a stopped thread (DataChannels post to it).
  const std::shared_ptr<boost::asio::io_context>& sharedIo() const { return io_; }
  bool inThread() const { return io_->get_executor().running_in_this_thread(); }

  template <class Fn>
  void post(Fn fn) {
    boost::asio::post(*io_, std::move(fn));
  }

  // Runs `fn` on the thread and waits for its result; runs it at once when already there.
  // Once the loop has ended (released or stopped), `fn` runs on the caller, one caller at
  // a time, as nothing else runs on the loop any more.
  template <class Fn>
  auto call(Fn fn) -> decltype(fn()) {
    if (inThread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    auto ready = [&] {
      return result.wait_for(std::chrono::seconds(0)) == std::future_status::ready;
    };
    // Dropped unrun when the loop ends first: it only refers to `task`, never calls it then.
    boost::asio::post(*io_, [&task, ran = ran_] {
      task();
      std::lock_guard lock(ran->mu);
      ran->cv.notify_all();
    });
    {
      std::unique_lock lock(ran_->mu);
      ran_->cv.wait(lock, [&] { return ran_->done || ready(); });
    }
    if (!ready()) {
      std::lock_guard lock(ran_->afterMu);
      task();
    }
    return result.get();
  }

  // Lets the loop run out of work and the thread end by itself, without waiting for it;
  // stop() or the destructor joins it later. Idempotent, callable from any thread.
  void release();

  // Lets the loop run out of work by itself for up to `drain`, then stops it and joins
  // the thread (detaches it when called on the thread itself). Idempotent.
  void stop(std::chrono::milliseconds drain);

 private:
  struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    // Serialises the calls that run on their callers once the loop has ended.
    std::recursive_mutex afterMu;
  };

  std::shared_ptr<boost::asio::io_context> io_;
  std::mutex workMu_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<RunState> ran_ = std::make_shared<RunState>();
  std::thread thread_;
};

}  // namespace rtc

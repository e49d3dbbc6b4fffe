// The one thread a peer connection's sockets, timers and state machines run on: an
// io_context kept alive by a work guard until stop(), which lets the last writes drain.
#pragma once

#include <chrono>
#include <condition_variable>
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

  void start();

  boost::asio::io_context& io() { return *io_; }
  // Shared with what outlives a stopped thread (DataChannels post to it).
  const std::shared_ptr<boost::asio::io_context>& sharedIo() const { return io_; }
  bool inThread() const { return io_->get_executor().running_in_this_thread(); }

  template <class Fn>
  void post(Fn fn) {
    boost::asio::post(*io_, std::move(fn));
  }

  // Runs `fn` on the thread and waits for its result; runs it at once when already there.
  template <class Fn>
  auto call(Fn fn) -> decltype(fn()) {
    if (inThread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(*io_, [&task] { task(); });
    return result.get();
  }

  // Lets the loop run out of work by itself for up to `drain`, then stops it and joins
  // the thread (detaches it when called on the thread itself). Idempotent.
  void stop(std::chrono::milliseconds drain);

 private:
  struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };

  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<RunState> ran_ = std::make_shared<RunState>();
  std::thread thread_;
};

}  // namespace rtc

#include "rtc/peer_connection/network_thread.h"

namespace rtc {

NetworkThread::NetworkThread()
    : io_(std::make_shared<boost::asio::io_context>()), work_(boost::asio::make_work_guard(*io_)) {}

NetworkThread::~NetworkThread() {
  stop(std::chrono::milliseconds(0));
}

void NetworkThread::start(std::function<void()> ended, std::function<void()> failed) {
  // The thread holds what it touches: it may be detached and outlive this object.
  thread_ =
      std::thread([io = io_, ran = ran_, ended = std::move(ended), failed = std::move(failed)] {
        // A handler that throws (out of memory, no thread for a helper) must not end the
        // process: that handler's work is lost, its owner is told, the loop goes on until
        // stopped.
        for (;;) {
          try {
            io->run();
            break;
          } catch (...) {
          }
          try {
            if (failed) failed();
          } catch (...) {
          }
        }
        {
          std::lock_guard lock(ran->mu);
          ran->done = true;
          ran->cv.notify_all();
        }
        if (ended) ended();
      });
}

void NetworkThread::release() {
  std::lock_guard lock(workMu_);
  work_.reset();
}

void NetworkThread::stop(std::chrono::milliseconds drain) {
  release();
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
    std::unique_lock lock(ran_->mu);
    ran_->cv.wait_for(lock, drain, [&] { return ran_->done; });
  }
  io_->stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

}  // namespace rtc

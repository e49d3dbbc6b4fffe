// Runs an io_context until a condition holds. The bound only keeps a broken test from
// hanging; tests assert on outcomes, never on how long they took.
#pragma once

#include <chrono>
#include <functional>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

namespace rtc::testing {

inline bool runUntil(boost::asio::io_context& io, const std::function<bool()>& done,
                     std::chrono::milliseconds bound = std::chrono::seconds(20)) {
  auto work = boost::asio::make_work_guard(io);  // wait for posts from other threads
  const auto end = std::chrono::steady_clock::now() + bound;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    if (io.stopped()) io.restart();
    // One handler at a time: the condition is seen as soon as it holds.
    io.run_one_for(std::chrono::milliseconds(5));
  }
  return true;
}

}  // namespace rtc::testing

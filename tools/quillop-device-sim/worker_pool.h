// Runs each job at once on a thread of its own, reusing threads that finished earlier jobs.
// A waiting thread takes a job within microseconds; a new thread may wait for the scheduler's
// next tick on a busy machine, which a round trip of a small request would pay every time.
// Threads idle for longer than the idle time end, and so do all idle ones with the pool.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>

namespace devsim {

class WorkerPool {
 public:
  explicit WorkerPool(std::chrono::milliseconds idleTime = std::chrono::seconds(2));
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // Never waits for another job to finish: without an idle thread, a new one starts.
  void run(std::function<void()> job);
  // Threads alive, running a job or waiting for one.
  size_t threads() const;
  size_t idleThreads() const;

 private:
  struct State;
  static void work(std::shared_ptr<State> state, std::function<void()> job);

  // Shared with the threads, which may outlive the pool by the end of their job.
  std::shared_ptr<State> state_;
};

}  // namespace devsim

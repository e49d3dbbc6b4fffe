// Cancellation context: a cancellation signal with an optional deadline, passed into
// every blocking operation. A derived context ends when its parent ends.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/result.h"
#include "base/waitable.h"

namespace base {

// Sentinels; compare with Error::is(). Texts: "context canceled", "context deadline exceeded".
const Error& errCanceled();
const Error& errDeadlineExceeded();

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context final : public Waitable, public std::enable_shared_from_this<Context> {
 public:
  // A context that never ends.
  static ContextPtr background();

  // A child that ends when `cancel` is called or the parent ends.
  static std::pair<ContextPtr, std::function<void()>> withCancel(const ContextPtr& parent);
  // A child that also ends at `deadline` (the earlier of it and the parent's deadline).
  static std::pair<ContextPtr, std::function<void()>> withDeadline(const ContextPtr& parent,
                                                                   Clock::time_point deadline);
  static std::pair<ContextPtr, std::function<void()>> withTimeout(const ContextPtr& parent,
                                                                  Clock::duration timeout);

  ~Context() override;

  bool ready() const override { return done(); }
  bool done() const;
  // Empty while running; errCanceled() or errDeadlineExceeded() once ended.
  Error err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Runs `fn` once when the context ends (at once, on this thread, if it already has).
  // Otherwise `fn` runs on the thread that ends the context. The returned handle
  // unregisters `fn` when destroyed; keep it as long as the callback may run.
  class Registration {
   public:
    Registration() = default;
    Registration(Registration&&) noexcept = default;
    Registration& operator=(Registration&& other) noexcept {
      if (this != &other) {
        reset();
        ctx_ = std::move(other.ctx_);
        id_ = std::exchange(other.id_, 0);
      }
      return *this;
    }
    ~Registration();
    void reset();

   private:
    friend class Context;
    std::weak_ptr<Context> ctx_;
    uint64_t id_ = 0;
  };
  [[nodiscard]] Registration onDone(std::function<void()> fn);

  // Ends the context with `why` (first end wins). Normally reached through the cancel
  // function; public for the deadline timer.
  void finish(const Error& why);

 private:
  Context() = default;
  static ContextPtr child(const ContextPtr& parent, std::optional<Clock::time_point> deadline);

  mutable std::mutex mu_;
  Error err_;
  std::optional<Clock::time_point> deadline_;
  uint64_t nextId_ = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_;
  Registration parentReg_;
};

}  // namespace base

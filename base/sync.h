// Small signalling primitives between tasks: a one-shot notification and a bounded
// channel with a non-blocking offer. Both are Waitables, so waitAny() can wait on the
// first of several of them together with a Context.
#pragma once

#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "base/waitable.h"

namespace base {

// Fires once; every wait after that returns at once.
class Notification final : public Waitable {
 public:
  // Returns true for the call that fired it.
  bool notify() {
    {
      std::lock_guard lock(mu_);
      if (fired_) return false;
      fired_ = true;
    }
    wakeWaiters();
    return true;
  }
  bool notified() const {
    std::lock_guard lock(mu_);
    return fired_;
  }
  bool ready() const override { return notified(); }

 private:
  mutable std::mutex mu_;
  bool fired_ = false;
};

// A FIFO queue of at most `capacity` items. ready() means an item can be received.
template <class T>
class Channel final : public Waitable {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Adds `item` when there is room; never blocks. Returns false when full or closed.
  bool tryOffer(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    wakeWaiters();
    return true;
  }

  // Blocks until there is room or `ctx` ends. Returns ctx->err() when it ended first,
  // errChannelClosed() when the channel was closed.
  Error send(const ContextPtr& ctx, T item) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (closed_) return closedError();
        if (items_.size() < capacity_) {
          items_.push_back(std::move(item));
          break;
        }
      }
      if (ctx->done()) return ctx->err();
      waitAny({&space_, ctx.get()});
      space_.rearm();
    }
    wakeWaiters();
    return Error();
  }

  std::optional<T> tryReceive() {
    std::optional<T> out;
    {
      std::lock_guard lock(mu_);
      if (items_.empty()) return std::nullopt;
      out.emplace(std::move(items_.front()));
      items_.pop_front();
    }
    space_.signal();
    return out;
  }

  // Blocks until an item arrives, the channel is closed and drained (nullopt), or
  // `ctx` ends (nullopt).
  std::optional<T> receive(const ContextPtr& ctx) {
    for (;;) {
      if (auto item = tryReceive()) return item;
      {
        std::lock_guard lock(mu_);
        if (closed_) return std::nullopt;
      }
      if (ctx && ctx->done()) return std::nullopt;
      waitAny({this, ctx.get()});
    }
  }

  // Refuses further items; receivers drain what is left, then get nullopt.
  void close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    wakeWaiters();
    space_.signal();
  }

  bool ready() const override {
    std::lock_guard lock(mu_);
    return !items_.empty() || closed_;
  }
  size_t size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }

 private:
  static Error closedError() {
    static const Error kClosed = Error::make("channel closed");
    return kClosed;
  }

  // Wakes blocked senders when an item is taken.
  class Space final : public Waitable {
   public:
    void signal() {
      {
        std::lock_guard lock(mu_);
        flag_ = true;
      }
      wakeWaiters();
    }
    void rearm() {
      std::lock_guard lock(mu_);
      flag_ = false;
    }
    bool ready() const override {
      std::lock_guard lock(mu_);
      return flag_;
    }

   private:
    mutable std::mutex mu_;
    bool flag_ = false;
  };

  mutable std::mutex mu_;
  std::deque<T> items_;
  size_t capacity_;
  bool closed_ = false;
  Space space_;
};

}  // namespace base

/*
 * Implements contexts that end only once. finish records the first error, detaches from the
 * parent, wakes waiters, and then runs the registered callbacks outside the lock. A child
 * subscribes to its parent through onDone, keeps that Registration in parentReg_, and takes the
 * earlier of its own deadline and the parent's. A lazily started detached timer thread enforces
 * deadlines through weak pointers. done() also checks the deadline directly, so an overdue context
 * reports it before the timer gets there.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <thread>

namespace base {

const Error& errCanceled() {
  static const Error kCanceled = Error::make("context canceled");
  return kCanceled;
}

const Error& errDeadlineExceeded() {
  static const Error kDeadlineExceeded = Error::make("context deadline exceeded");
  return kDeadlineExceeded;
}

namespace {

// One process-wide thread ends contexts whose deadline has passed.
class DeadlineTimer {
 public:
  static DeadlineTimer& instance() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: may run at exit
    return *t;
  }

  void add(Clock::time_point when, std::weak_ptr<Context> ctx) {
    std::lock_guard lock(mu_);
    if (!started_) {
      started_ = true;
      // The thread starts on the first deadline, under the lock, so only one ever exists.
      std::thread([this] { run(); }).detach();
    }
    // Entries hold the context weakly, so a pending deadline does not keep it alive.
    queue_.emplace(when, std::move(ctx));
    // The notification wakes run, so it can shorten its wait when this deadline is earlier than
    // the one it sleeps on.
    cv_.notify_one();
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lock);
        continue;
      }
      auto it = queue_.begin();
      if (Clock::now() < it->first) {
        // Early or spurious wakeups just loop and recheck the earliest entry.
        cv_.wait_until(lock, it->first);
        continue;
      }
      auto ctx = it->second.lock();
      queue_.erase(it);
      if (ctx) {
        // The lock is released because finish runs callbacks that may call add, which locks mu_.
        lock.unlock();
        ctx->finish(errDeadlineExceeded());
        ctx.reset();
        lock.lock();
      }
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_;
  bool started_ = false;
};

}  // namespace

ContextPtr Context::background() {
  static const ContextPtr kBackground(new Context());
  return kBackground;
}

ContextPtr Context::child(const ContextPtr& parent, std::optional<Clock::time_point> deadline) {
  ContextPtr c(new Context());
  auto parentDeadline = parent ? parent->deadline() : std::nullopt;
  // The earlier deadline wins. For example, a parent due at 5s and a child asking for 10s gives
  // the child 5s, and a child with no deadline inherits the parent's.
  if (parentDeadline && (!deadline || *parentDeadline < *deadline)) deadline = parentDeadline;
  c->deadline_ = deadline;
  if (parent) {
    std::weak_ptr<Context> weak = c;
    // The child is captured weakly, so the parent's callback list does not own it.
    c->parentReg_ = parent->onDone([weak, parent = parent.get()] {
      if (auto self = weak.lock()) self->finish(parent->err());
    });
  }
  // Skipped when the parent had already ended, because onDone then finished the child at once.
  if (deadline && !c->done()) DeadlineTimer::instance().add(*deadline, c);
  return c;
}

std::pair<ContextPtr, std::function<void()>> Context::withCancel(const ContextPtr& parent) {
  return withDeadline(parent, Clock::time_point::max());
}

std::pair<ContextPtr, std::function<void()>> Context::withDeadline(const ContextPtr& parent,
                                                                   Clock::time_point deadline) {
  // time_point::max() marks "no deadline", so withCancel only inherits the parent's deadline.
  auto c = child(parent, deadline == Clock::time_point::max()
                             ? std::nullopt
                             : std::optional<Clock::time_point>(deadline));
  std::weak_ptr<Context> weak = c;
  // Calling cancel after the context is gone does nothing, and repeated calls keep the first
  // error.
  return {c, [weak] {
            if (auto self = weak.lock()) self->finish(errCanceled());
          }};
}

std::pair<ContextPtr, std::function<void()>> Context::withTimeout(const ContextPtr& parent,
                                                                  Clock::duration timeout) {
  return withDeadline(parent, Clock::now() + timeout);
}

Context::~Context() = default;

bool Context::done() const {
  {
    std::lock_guard lock(mu_);
    if (err_) return true;
    if (!deadline_ || Clock::now() < *deadline_) return false;
  }
  // The deadline passed before the timer thread got to it.
  const_cast<Context*>(this)->finish(errDeadlineExceeded());
  return true;
}

Error Context::err() const {
  if (!done()) return Error();
  std::lock_guard lock(mu_);
  return err_;
}

void Context::finish(const Error& why) {
  std::vector<std::pair<uint64_t, std::function<void()>>> run;
  {
    std::lock_guard lock(mu_);
    if (err_) return;
    // An empty error still ends the context, and it is recorded as canceled.
    err_ = why ? why : errCanceled();
    run.swap(callbacks_);
  }
  // Unsubscribes from the parent. If the parent is the one finishing, its callbacks were already
  // swapped out, so nothing is found.
  parentReg_.reset();
  wakeWaiters();
  for (auto& [id, fn] : run) fn();
}

Context::Registration Context::onDone(std::function<void()> fn) {
  Registration reg;
  {
    std::lock_guard lock(mu_);
    if (!err_) {
      reg.ctx_ = weak_from_this();
      reg.id_ = nextId_++;
      callbacks_.emplace_back(reg.id_, std::move(fn));
      return reg;
    }
  }
  // When the context has already ended, the returned Registration is empty.
  fn();
  return reg;
}

Context::Registration::~Registration() {
  reset();
}

void Context::Registration::reset() {
  if (auto c = ctx_.lock()) {
    std::lock_guard lock(c->mu_);
    // Ids come from nextId_ and are never reused, so an id whose callback already ran removes
    // nothing.
    for (auto it = c->callbacks_.begin(); it != c->callbacks_.end(); ++it) {
      if (it->first == id_) {
        c->callbacks_.erase(it);
        break;
      }
    }
  }
  ctx_.reset();
  id_ = 0;
}

}  // namespace base

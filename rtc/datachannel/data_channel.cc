/*
 * The application-facing half of a data channel. Calls from any thread check the atomics, count
 * bytes into buffered_ and post the real work to the network io_context, where the
 * DataChannelManager found through manager_ sends or closes. The manager in turn calls opened,
 * received, drained and closed on the network thread, and each of these posts an event to the
 * callback executor. That event copies the current handler under handlersMu_ and runs it outside
 * the lock. Posted network work holds the channel weakly, while each event holds it strongly until
 * it has run.
 */
#include "rtc/datachannel/data_channel.h"

#include <boost/asio/post.hpp>

#include "rtc/datachannel/data_channel_manager.h"

namespace rtc {

// The return after the switch covers a value outside the four enumerators.
const char* toString(ReadyState state) {
  switch (state) {
    case ReadyState::kConnecting:
      return "connecting";
    case ReadyState::kOpen:
      return "open";
    case ReadyState::kClosing:
      return "closing";
    case ReadyState::kClosed:
      return "closed";
  }
  return "closed";
}

DataChannel::DataChannel(std::string label, DataChannelInit init,
                         std::shared_ptr<boost::asio::io_context> io,
                         std::shared_ptr<CallbackExecutor> events)
    : label_(std::move(label)),
      init_(std::move(init)),
      io_(std::move(io)),
      events_(std::move(events)) {}

// id_ is -1 until assignId stores a stream id; an int32 holds every uint16 value as well as that
// mark.
std::optional<uint16_t> DataChannel::id() const {
  int32_t id = id_.load();
  if (id < 0) return std::nullopt;
  return static_cast<uint16_t>(id);
}

// The span is copied because the bytes are used later on the network thread, after this call
// returns.
base::Error DataChannel::send(std::span<const uint8_t> data, bool binary) {
  if (auto err = sendable(data.size())) return err;
  return enqueue(std::vector<uint8_t>(data.begin(), data.end()), binary);
}

base::Error DataChannel::send(std::vector<uint8_t>&& data, bool binary) {
  if (auto err = sendable(data.size())) return err;
  return enqueue(std::move(data), binary);
}

// The check holds only at call time. If the state changes before the posted send runs, the manager
// drains the bytes instead of sending them. With the default limit of 65536, a message of 65536
// bytes passes and one of 65537 fails.
base::Error DataChannel::sendable(size_t size) const {
  if (state_.load() != ReadyState::kOpen) return base::Error::make("DataChannel is not open");
  if (size > maxMessageSize_.load()) {
    return base::Error::make("message is larger than the remote accepts");
  }
  return {};
}

// buffered_ grows before the post, so bufferedAmount shows the message at once. The posted task
// pays size back through drained on every path where the channel still exists: here when the
// manager is gone, and in the manager on rejection or when SCTP reports the message sent.
base::Error DataChannel::enqueue(std::vector<uint8_t>&& data, bool binary) {
  const uint64_t size = data.size();
  buffered_.fetch_add(size);
  boost::asio::post(*io_,
                    [weak = weak_from_this(), payload = std::move(data), binary, size]() mutable {
                      auto self = weak.lock();
                      if (!self) return;
                      auto manager = self->manager_.lock();
                      if (!manager) {
                        self->drained(size);
                        return;
                      }
                      manager->send(*self, std::move(payload), binary);
                    });
  return {};
}

// The same bytes, with binary false, so the manager picks a string payload id.
base::Error DataChannel::sendText(std::string_view text) {
  return send({reinterpret_cast<const uint8_t*>(text.data()), text.size()}, false);
}

// Only a move out of kConnecting or kOpen wins, so among concurrent callers just one posts the
// close. compare_exchange_weak reloads s on failure and may fail spuriously, hence the loop.
void DataChannel::close() {
  ReadyState s = state_.load();
  do {
    if (s == ReadyState::kClosing || s == ReadyState::kClosed) return;
  } while (!state_.compare_exchange_weak(s, ReadyState::kClosing));
  // A channel with no manager, never added or outlived by it, closes itself.
  boost::asio::post(*io_, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    if (auto manager = self->manager_.lock()) {
      manager->close(*self);
    } else {
      self->closed();
    }
  });
}

// Events copy the handler when they run, so setting one late affects only events not yet
// delivered.
void DataChannel::onOpen(std::function<void()> fn) {
  std::lock_guard lock(handlersMu_);
  onOpen_ = std::move(fn);
}
void DataChannel::onMessage(MessageHandler fn) {
  std::lock_guard lock(handlersMu_);
  onMessage_ = std::move(fn);
}
void DataChannel::onClose(std::function<void()> fn) {
  std::lock_guard lock(handlersMu_);
  onClose_ = std::move(fn);
}
void DataChannel::onBufferedAmountLow(std::function<void()> fn) {
  std::lock_guard lock(handlersMu_);
  onLow_ = std::move(fn);
}

// shared_from_this requires the channel to be owned by a shared_ptr; the capture keeps it alive
// until the event runs.
template <class Fn>
void DataChannel::emit(Fn fn) {
  events_->post([self = shared_from_this(), fn = std::move(fn)]() mutable { fn(*self); });
}

// The swap happens only from kConnecting: a channel already closing or closed never fires open.
void DataChannel::opened() {
  ReadyState expected = ReadyState::kConnecting;
  if (!state_.compare_exchange_strong(expected, ReadyState::kOpen)) return;
  emit([](DataChannel& self) {
    std::function<void()> h;
    {
      std::lock_guard lock(self.handlersMu_);
      h = self.onOpen_;
    }
    if (h) h();
  });
}

// The cost is charged to the shared budget before posting, and paid back only after the handler
// returns. When release reports that reading had stopped, the wake-up goes back to the network
// thread, which owns manager_.
void DataChannel::received(std::vector<uint8_t>&& data, bool isText,
                           std::shared_ptr<ReceiveBudget> budget) {
  const size_t cost = ReceiveBudget::cost(data.size());
  budget->queue(cost);
  emit([data = std::move(data), isText, budget = std::move(budget),
        cost](DataChannel& self) mutable {
    MessageHandler h;
    {
      std::lock_guard lock(self.handlersMu_);
      h = self.onMessage_;
    }
    if (h) h(std::move(data), isText);
    if (budget->release(cost)) {
      boost::asio::post(*self.io_, [weak = self.weak_from_this()] {
        auto channel = weak.lock();
        if (!channel) return;
        if (auto manager = channel->manager_.lock()) manager->resumeReading();
      });
    }
  });
}

// The event fires only when the total crosses the threshold downward. With threshold 1000 and 1500
// buffered, draining 600 gives 1500 > 1000 and 900 <= 1000, so it fires; a further drain to 300
// does not fire again.
void DataChannel::drained(uint64_t bytes) {
  const uint64_t before = buffered_.fetch_sub(bytes);
  const uint64_t after = before - bytes;
  const uint64_t threshold = lowThreshold_.load();
  if (before > threshold && after <= threshold) {
    emit([](DataChannel& self) {
      std::function<void()> h;
      {
        std::lock_guard lock(self.handlersMu_);
        h = self.onLow_;
      }
      if (h) h();
    });
  }
}

// exchange makes the call idempotent: only the first caller posts the close event. The executor is
// serial, so message events posted earlier run and see their handler before this one clears them.
void DataChannel::closed() {
  if (state_.exchange(ReadyState::kClosed) == ReadyState::kClosed) return;
  emit([](DataChannel& self) {
    std::function<void()> h;
    {
      std::lock_guard lock(self.handlersMu_);
      h = std::move(self.onClose_);
      // No event follows close: dropping the handlers also breaks cycles through
      // handlers that hold their own channel.
      self.onOpen_ = nullptr;
      self.onClose_ = nullptr;
      self.onLow_ = nullptr;
      self.onMessage_ = nullptr;
    }
    if (h) h();
  });
}

}  // namespace rtc

// A DataChannel as the application sees it, modelled on the W3C RTCDataChannel. Every
// method is safe from any thread: sending counts the bytes into bufferedAmount at once
// and hands the message to the network thread; events arrive on the peer connection's
// callback executor, in order (open, messages, close).
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/result.h"
#include "rtc/datachannel/callback_executor.h"
#include "rtc/datachannel/receive_budget.h"

namespace rtc {

class DataChannelManager;

struct DataChannelInit {
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint16_t> maxPacketLifeTime;  // milliseconds
  std::string protocol;
};

enum class ReadyState { kConnecting, kOpen, kClosing, kClosed };
const char* toString(ReadyState state);

class DataChannel : public std::enable_shared_from_this<DataChannel> {
 public:
  using MessageHandler = std::function<void(std::vector<uint8_t>&& data, bool isText)>;

  // Made by the peer connection (createDataChannel) or by the manager (remote opens).
  DataChannel(std::string label, DataChannelInit init, std::shared_ptr<boost::asio::io_context> io,
              std::shared_ptr<CallbackExecutor> events);

  const std::string& label() const { return label_; }
  const std::string& protocol() const { return init_.protocol; }
  bool ordered() const { return init_.ordered; }
  std::optional<uint16_t> maxRetransmits() const { return init_.maxRetransmits; }
  std::optional<uint16_t> maxPacketLifeTime() const { return init_.maxPacketLifeTime; }
  // The SCTP stream id, once assigned.
  std::optional<uint16_t> id() const;
  ReadyState readyState() const { return state_.load(); }
  // Bytes of sent messages not yet handed to SCTP.
  uint64_t bufferedAmount() const { return buffered_.load(); }
  uint64_t bufferedAmountLowThreshold() const { return lowThreshold_.load(); }
  void setBufferedAmountLowThreshold(uint64_t bytes) { lowThreshold_.store(bytes); }
  // Largest message send() accepts: what the remote description allows.
  uint64_t maxMessageSize() const { return maxMessageSize_.load(); }

  // Sends one message; fails unless open, or when larger than maxMessageSize().
  base::Error send(std::span<const uint8_t> data, bool binary = true);
  // The same, taking the message's bytes rather than copying them.
  base::Error send(std::vector<uint8_t>&& data, bool binary = true);
  base::Error sendText(std::string_view text);
  // Starts the closing handshake; idempotent.
  void close();

  // Handlers run on the callback executor; set them before the channel opens (for a
  // channel the remote opened: inside the peer connection's data channel event).
  void onOpen(std::function<void()> fn);
  void onMessage(MessageHandler fn);
  void onClose(std::function<void()> fn);
  void onBufferedAmountLow(std::function<void()> fn);

 private:
  friend class DataChannelManager;

  base::Error sendable(size_t size) const;
  base::Error enqueue(std::vector<uint8_t>&& data, bool binary);

  // Network-thread side, driven by the manager.
  void attach(std::weak_ptr<DataChannelManager> manager) { manager_ = std::move(manager); }
  void assignId(uint16_t id) { id_.store(id); }
  void setMaxMessageSize(uint64_t bytes) { maxMessageSize_.store(bytes); }
  void opened();
  // Delivery pays `budget` back, and wakes the reader when it had stopped.
  void received(std::vector<uint8_t>&& data, bool isText, std::shared_ptr<ReceiveBudget> budget);
  void drained(uint64_t bytes);  // bytes left the send queue
  void closed();                 // final; fires the close event once

  template <class Fn>
  void emit(Fn fn);

  const std::string label_;
  const DataChannelInit init_;
  std::shared_ptr<boost::asio::io_context> io_;
  std::shared_ptr<CallbackExecutor> events_;
  std::weak_ptr<DataChannelManager> manager_;  // network thread only

  std::atomic<ReadyState> state_{ReadyState::kConnecting};
  std::atomic<int32_t> id_{-1};
  std::atomic<uint64_t> buffered_{0};
  std::atomic<uint64_t> lowThreshold_{0};
  std::atomic<uint64_t> maxMessageSize_{65536};

  std::mutex handlersMu_;
  std::function<void()> onOpen_, onClose_, onLow_;
  MessageHandler onMessage_;
};

}  // namespace rtc

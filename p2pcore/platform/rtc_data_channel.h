// The session's DataChannel on the WebRTC stack's channel.
#pragma once

#include <memory>

#include "p2pcore/platform/interfaces.h"
#include "rtc/datachannel/data_channel.h"

namespace p2pcore {

// Holds a shared reference to the stack's channel and forwards every DataChannel call to it; it
// adds no state or locking of its own.
class RtcDataChannelAdapter final : public DataChannel {
 public:
  explicit RtcDataChannelAdapter(std::shared_ptr<rtc::DataChannel> channel);

  bool isOpen() const override;
  uint64_t bufferedAmount() const override;
  base::Error sendBinary(std::string_view message) override;
  void onOpen(std::function<void()> fn) override;
  void onClose(std::function<void()> fn) override;
  void onMessage(std::function<void(std::string_view message, bool isText)> fn) override;

 private:
  // Shared with whoever created the channel, and const, so the adapter never switches channels.
  const std::shared_ptr<rtc::DataChannel> channel_;
};

}  // namespace p2pcore

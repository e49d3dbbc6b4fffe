/*
 * Exposes the stack's data channel through RTCDataChannelAdapter, forwarding state queries and
 * binary sends to the shared channel.
 */
#include "p2pcore/rtc_datachannel_adapter.h"

#include <span>
#include <utility>

namespace p2pcore {

RTCDataChannelAdapter::RTCDataChannelAdapter(std::shared_ptr<rtc::DataChannel> channel)
    : channel_(std::move(channel)) {}

bool RTCDataChannelAdapter::isOpen() const {
  return channel_->readyState() == rtc::ReadyState::Open;
}

uint64_t RTCDataChannelAdapter::bufferedAmount() const {
  return channel_->bufferedAmount();
}

base::Error RTCDataChannelAdapter::sendBinary(std::string_view message) {
  // The message bytes are reinterpreted as uint8_t in place rather than copied.
  return channel_->send(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                        true);
}

}  // namespace p2pcore

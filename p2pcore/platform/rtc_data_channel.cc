/*
 * Adapts the WebRTC stack's shared data channel to the core's DataChannel interface by forwarding
 * each call and callback to the wrapped channel. Only payloads change form: outgoing string views
 * become byte spans, and incoming byte vectors become string views.
 */
#include "p2pcore/platform/rtc_data_channel.h"

#include <span>
#include <utility>

namespace p2pcore {

RtcDataChannelAdapter::RtcDataChannelAdapter(std::shared_ptr<rtc::DataChannel> channel)
    : channel_(std::move(channel)) {}

bool RtcDataChannelAdapter::isOpen() const {
  return channel_->readyState() == rtc::ReadyState::kOpen;
}

uint64_t RtcDataChannelAdapter::bufferedAmount() const {
  return channel_->bufferedAmount();
}

base::Error RtcDataChannelAdapter::sendBinary(std::string_view message) {
  // The string's bytes are reinterpreted as uint8_t in place rather than copied.
  return channel_->send(std::span(reinterpret_cast<const uint8_t*>(message.data()), message.size()),
                        true);
}

void RtcDataChannelAdapter::onOpen(std::function<void()> fn) {
  channel_->onOpen(std::move(fn));
}

void RtcDataChannelAdapter::onClose(std::function<void()> fn) {
  channel_->onClose(std::move(fn));
}

void RtcDataChannelAdapter::onMessage(
    std::function<void(std::string_view message, bool isText)> fn) {
  channel_->onMessage([fn = std::move(fn)](std::vector<uint8_t>&& data, bool isText) {
    // The view points into data's buffer, which is not kept past this call, so a handler must copy
    // whatever it keeps.
    fn(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()), isText);
  });
}

}  // namespace p2pcore

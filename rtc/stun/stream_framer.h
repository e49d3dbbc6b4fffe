// Splits a TURN byte stream (TCP or TLS to the server) into STUN messages and
// ChannelData messages. The first two bits of each frame tell them apart; ChannelData is
// padded to a multiple of 4 on streams.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "base/result.h"

namespace rtc::stun {

class StreamFramer {
 public:
  void append(std::span<const uint8_t> bytes);
  // The next whole frame, nullopt when more bytes are needed, or an error when the stream
  // cannot be STUN or ChannelData (the connection is then unusable).
  base::Result<std::optional<std::vector<uint8_t>>> next();

 private:
  std::vector<uint8_t> buffer_;
  size_t start_ = 0;
};

}  // namespace rtc::stun

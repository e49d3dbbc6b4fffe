/*
 * Collects stream bytes and cuts whole frames from them: the top two bits of the first byte pick
 * STUN or ChannelData, and bytes 2..3 give the length. start_ marks the first unconsumed byte.
 */
#include "rtc/stun/stream_framer.h"

#include "base/big_endian.h"
#include "rtc/stun/message.h"

namespace rtc::stun {

void StreamFramer::append(std::span<const uint8_t> bytes) {
  if (start_ > 0 && start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  }
  buffer_.insert(buffer_.end(), bytes.begin(), bytes.end());
}

base::Result<std::optional<std::vector<uint8_t>>> StreamFramer::next() {
  size_t avail = buffer_.size() - start_;
  if (avail < 4) return std::optional<std::vector<uint8_t>>();
  const uint8_t* p = buffer_.data() + start_;
  size_t len = base::big_endian::read16(p + 2);
  size_t frame = 0;    // bytes handed out
  size_t consume = 0;  // bytes taken from the stream, with padding
  switch (p[0] >> 6) {
    case 0:
      if (len % 4 != 0) return base::Error::make("bad STUN length on stream");
      frame = consume = kHeaderSize + len;
      break;
    case 1:
      frame = 4 + len;
      // ChannelData is padded to 4 on streams: a 5-byte payload gives frame 9 and consume 12, so
      // the padding is skipped but not handed out.
      consume = (frame + 3) & ~size_t{3};
      break;
    default:
      return base::Error::make("stream carries neither STUN nor ChannelData");
  }
  if (avail < consume) return std::optional<std::vector<uint8_t>>();
  std::vector<uint8_t> out(p, p + frame);
  start_ += consume;
  if (start_ == buffer_.size()) {
    buffer_.clear();
    start_ = 0;
  } else if (start_ > 65536) {
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<ptrdiff_t>(start_));
    start_ = 0;
  }
  return std::optional<std::vector<uint8_t>>(std::move(out));
}

}  // namespace rtc::stun

/*
 * Detects, builds and reads TURN ChannelData frames; parseChannelData checks the channel range and
 * length and returns a view into the packet.
 */
#include "rtc/stun/channel_data.h"

#include "base/big_endian.h"

namespace rtc::stun {

bool looksLikeChannelData(std::span<const uint8_t> packet) {
  // First bytes 64..79 are the high bytes of channels 0x4000..0x4FFF.
  return !packet.empty() && packet[0] >= 64 && packet[0] <= 79;
}

std::vector<uint8_t> encodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad) {
  std::vector<uint8_t> out;
  size_t total = 4 + data.size();
  out.reserve(total + 3);
  base::big_endian::append16(out, channel);
  base::big_endian::append16(out, static_cast<uint16_t>(data.size()));
  out.insert(out.end(), data.begin(), data.end());
  // Zero-pads to a multiple of 4: 5 data bytes give 9, padded to 12, while the length field still
  // says 5.
  if (pad) out.resize((total + 3) & ~size_t{3}, 0);
  return out;
}

std::array<uint8_t, 4> channelDataHeader(uint16_t channel, uint16_t size) {
  std::array<uint8_t, 4> h;
  base::big_endian::write16(h.data(), channel);
  base::big_endian::write16(h.data() + 2, size);
  return h;
}

std::optional<ChannelData> parseChannelData(std::span<const uint8_t> packet) {
  if (packet.size() < 4) return std::nullopt;
  uint16_t channel = base::big_endian::read16(packet.data());
  size_t len = base::big_endian::read16(packet.data() + 2);
  if (channel < kMinChannel || channel > kMaxChannel) return std::nullopt;
  // At most 3 bytes may follow the data: 12 bytes with length 5 pass, 13 fail.
  if (packet.size() - 4 < len || packet.size() - 4 - len > 3) return std::nullopt;
  return ChannelData{channel, packet.subspan(4, len)};
}

}  // namespace rtc::stun

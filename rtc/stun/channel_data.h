// TURN ChannelData framing (RFC 8656 section 12.4): a 4-byte header (channel number,
// length) and the application data, padded to a multiple of 4 over stream transports.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace rtc::stun {

inline constexpr uint16_t kMinChannel = 0x4000;
inline constexpr uint16_t kMaxChannel = 0x4FFF;

struct ChannelData {
  uint16_t channel = 0;
  std::span<const uint8_t> data;
};

// First byte 64..79 (RFC 7983).
bool looksLikeChannelData(std::span<const uint8_t> packet);

std::vector<uint8_t> encodeChannelData(uint16_t channel, std::span<const uint8_t> data, bool pad);
// The header alone, for `size` bytes of data that follow it unpadded (datagram transports).
std::array<uint8_t, 4> channelDataHeader(uint16_t channel, uint16_t size);

// A ChannelData message in `packet`, which may carry padding after the data.
std::optional<ChannelData> parseChannelData(std::span<const uint8_t> packet);

}  // namespace rtc::stun

// The DataChannel establishment protocol (RFC 8832): DATA_CHANNEL_OPEN and
// DATA_CHANNEL_ACK on the channel's own stream, with the payload protocol ids that
// DataChannel messages use (RFC 8831).
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"

namespace rtc::dcep {

inline constexpr uint32_t kPpidControl = 50;
inline constexpr uint32_t kPpidString = 51;
inline constexpr uint32_t kPpidStringPartial = 52;  // deprecated, read as text
inline constexpr uint32_t kPpidBinary = 53;
inline constexpr uint32_t kPpidBinaryPartial = 54;  // deprecated, read as binary
inline constexpr uint32_t kPpidStringEmpty = 56;
inline constexpr uint32_t kPpidBinaryEmpty = 57;

// The longest label and protocol a channel may have, either way. Real ones are short names;
// the field's own limit (65,535 bytes each) would let one remote open cost 128 KiB.
inline constexpr size_t kMaxLabelBytes = 1024;
inline constexpr size_t kMaxProtocolBytes = 1024;

inline constexpr uint8_t kMessageAck = 0x02;
inline constexpr uint8_t kMessageOpen = 0x03;

// Channel types: the high bit means unordered, the low bits the reliability rule.
inline constexpr uint8_t kReliable = 0x00;
inline constexpr uint8_t kPartialRetransmits = 0x01;
inline constexpr uint8_t kPartialTimed = 0x02;
inline constexpr uint8_t kUnorderedBit = 0x80;

struct Open {
  uint8_t channelType = kReliable;
  uint16_t priority = 256;
  uint32_t reliability = 0;  // retransmissions or milliseconds, by type
  std::string label;
  std::string protocol;

  bool ordered() const { return (channelType & kUnorderedBit) == 0; }
  std::optional<uint16_t> maxRetransmits() const;
  std::optional<uint16_t> maxLifetimeMs() const;
};

// Builds the channel type and reliability parameter from W3C-style options.
Open makeOpen(std::string label, std::string protocol, bool ordered,
              std::optional<uint16_t> maxRetransmits, std::optional<uint16_t> maxLifetimeMs);

std::vector<uint8_t> encode(const Open& open);
std::vector<uint8_t> encodeAck();

// A parsed control message: an OPEN, or nothing for an ACK. An OPEN with a label or
// protocol over the limits above is refused.
struct Control {
  uint8_t type;
  std::optional<Open> open;
};
base::Result<Control> parse(std::span<const uint8_t> message);

}  // namespace rtc::dcep

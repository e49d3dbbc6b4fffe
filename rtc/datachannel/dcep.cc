/*
 * Builds, serializes and parses the two DataChannel control messages. An OPEN carries the channel
 * type, priority, reliability parameter, label and protocol; an ACK is one byte. makeOpen turns
 * API-style options into the wire fields, and encode writes them big-endian behind a 12-byte
 * header. parse checks the header, the channel type, the declared lengths and the size limits
 * before copying the strings out. The Open accessors return the reliability parameter only for the
 * matching channel type.
 */
#include "rtc/datachannel/dcep.h"

#include <algorithm>
#include <limits>

#include "base/big_endian.h"

namespace rtc::dcep {
namespace {

namespace be = base::big_endian;

// The fixed header is one message type byte, the channel type, a 16-bit priority, a 32-bit
// reliability, and 16-bit label and protocol lengths: 1+1+2+4+2+2 = 12 bytes.
constexpr size_t kOpenHeader = 12;

uint16_t clamp16(uint32_t v) {
  // Saturates rather than wraps, so a received reliability of 70000 reads back as 65535.
  return static_cast<uint16_t>(std::min<uint32_t>(v, std::numeric_limits<uint16_t>::max()));
}

}  // namespace

std::optional<uint16_t> Open::maxRetransmits() const {
  // The unordered bit is masked off, so channel type 0x81 still counts as partial retransmits.
  if ((channelType & 0x7f) != kPartialRetransmits) return std::nullopt;
  return clamp16(reliability);
}

std::optional<uint16_t> Open::maxLifetimeMs() const {
  if ((channelType & 0x7f) != kPartialTimed) return std::nullopt;
  return clamp16(reliability);
}

Open makeOpen(std::string label, std::string protocol, bool ordered,
              std::optional<uint16_t> maxRetransmits, std::optional<uint16_t> maxLifetimeMs) {
  Open o;
  o.label = std::move(label);
  o.protocol = std::move(protocol);
  // Retransmits win when both limits are given. With neither, the type stays reliable with
  // reliability 0.
  if (maxRetransmits) {
    o.channelType = kPartialRetransmits;
    o.reliability = *maxRetransmits;
  } else if (maxLifetimeMs) {
    o.channelType = kPartialTimed;
    o.reliability = *maxLifetimeMs;
  }
  if (!ordered) o.channelType |= kUnorderedBit;
  return o;
}

std::vector<uint8_t> encode(const Open& open) {
  std::vector<uint8_t> out;
  // A string longer than the 16-bit length field is cut to 65535 bytes, and only that prefix is
  // written, so the length and the bytes agree.
  const auto labelLen = static_cast<uint16_t>(std::min<size_t>(open.label.size(), 0xffff));
  const auto protoLen = static_cast<uint16_t>(std::min<size_t>(open.protocol.size(), 0xffff));
  out.reserve(kOpenHeader + labelLen + protoLen);
  out.push_back(kMessageOpen);
  out.push_back(open.channelType);
  be::append16(out, open.priority);
  be::append32(out, open.reliability);
  be::append16(out, labelLen);
  be::append16(out, protoLen);
  out.insert(out.end(), open.label.begin(), open.label.begin() + labelLen);
  out.insert(out.end(), open.protocol.begin(), open.protocol.begin() + protoLen);
  return out;
}

std::vector<uint8_t> encodeAck() {
  return {kMessageAck};
}

base::Result<Control> parse(std::span<const uint8_t> m) {
  if (m.empty()) return base::Error::make("empty DataChannel control message");
  if (m[0] == kMessageAck) return Control{kMessageAck, std::nullopt};
  if (m[0] != kMessageOpen) return base::Error::make("unknown DataChannel control message");
  // An ACK is a single byte, but an OPEN needs its whole fixed header before any field is read.
  if (m.size() < kOpenHeader) return base::Error::make("DataChannel open message is truncated");
  Open o;
  o.channelType = m[1];
  switch (o.channelType & 0x7f) {
    case kReliable:
    case kPartialRetransmits:
    case kPartialTimed:
      break;
    default:
      return base::Error::make("DataChannel open message has an unknown channel type");
  }
  o.priority = be::read16(&m[2]);
  o.reliability = be::read32(&m[4]);
  const size_t labelLen = be::read16(&m[8]);
  const size_t protoLen = be::read16(&m[10]);
  // Each length is at most 65535, so the sum cannot overflow. For example, labelLen 5 and protoLen
  // 3 need at least 20 bytes. Bytes after the protocol are ignored.
  if (m.size() < kOpenHeader + labelLen + protoLen) {
    return base::Error::make("DataChannel open message is truncated");
  }
  if (labelLen > kMaxLabelBytes || protoLen > kMaxProtocolBytes) {
    return base::Error::make("DataChannel open message has a label or protocol too long");
  }
  // The label follows the header directly, and the protocol follows the label.
  const auto* p = reinterpret_cast<const char*>(m.data()) + kOpenHeader;
  o.label.assign(p, labelLen);
  o.protocol.assign(p + labelLen, protoLen);
  return Control{kMessageOpen, std::move(o)};
}

}  // namespace rtc::dcep

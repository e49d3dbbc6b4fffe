// STUN messages (RFC 8489) with the attributes ICE (RFC 8445) and TURN (RFC 8656) use.
// Encoding appends MESSAGE-INTEGRITY and FINGERPRINT on request; parsing checks the
// framing and the fingerprint and remembers where MESSAGE-INTEGRITY sits, so the caller
// can check it with the key it expects.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/stun/address.h"

namespace rtc::stun {

inline constexpr uint32_t kMagicCookie = 0x2112A442;
inline constexpr size_t kHeaderSize = 20;

enum class Method : uint16_t {
  kBinding = 0x001,
  kAllocate = 0x003,
  kRefresh = 0x004,
  kSend = 0x006,
  kData = 0x007,
  kCreatePermission = 0x008,
  kChannelBind = 0x009,
};

enum class MessageClass : uint8_t {
  kRequest = 0,
  kIndication = 1,
  kSuccess = 2,
  kError = 3,
};

namespace attr {
inline constexpr uint16_t kMappedAddress = 0x0001;
inline constexpr uint16_t kUsername = 0x0006;
inline constexpr uint16_t kMessageIntegrity = 0x0008;
inline constexpr uint16_t kErrorCode = 0x0009;
inline constexpr uint16_t kUnknownAttributes = 0x000A;
inline constexpr uint16_t kChannelNumber = 0x000C;
inline constexpr uint16_t kLifetime = 0x000D;
inline constexpr uint16_t kXorPeerAddress = 0x0012;
inline constexpr uint16_t kData = 0x0013;
inline constexpr uint16_t kRealm = 0x0014;
inline constexpr uint16_t kNonce = 0x0015;
inline constexpr uint16_t kXorRelayedAddress = 0x0016;
inline constexpr uint16_t kRequestedAddressFamily = 0x0017;
inline constexpr uint16_t kEvenPort = 0x0018;
inline constexpr uint16_t kRequestedTransport = 0x0019;
inline constexpr uint16_t kDontFragment = 0x001A;
inline constexpr uint16_t kMessageIntegritySha256 = 0x001C;
inline constexpr uint16_t kPasswordAlgorithm = 0x001D;
inline constexpr uint16_t kUserhash = 0x001E;
inline constexpr uint16_t kXorMappedAddress = 0x0020;
inline constexpr uint16_t kReservationToken = 0x0022;
inline constexpr uint16_t kPriority = 0x0024;
inline constexpr uint16_t kUseCandidate = 0x0025;
inline constexpr uint16_t kPadding = 0x0026;  // fills a message to a size; its content is ignored
inline constexpr uint16_t kPasswordAlgorithms = 0x8002;
inline constexpr uint16_t kAlternateDomain = 0x8003;
inline constexpr uint16_t kSoftware = 0x8022;
inline constexpr uint16_t kAlternateServer = 0x8023;
inline constexpr uint16_t kFingerprint = 0x8028;
inline constexpr uint16_t kIceControlled = 0x8029;
inline constexpr uint16_t kIceControlling = 0x802A;
}  // namespace attr

// TURN's protocol number for UDP in REQUESTED-TRANSPORT.
inline constexpr uint8_t kTransportUdp = 17;

using TransactionId = std::array<uint8_t, 12>;

// A fresh transaction id from the cryptographic random source.
TransactionId newTransactionId();

struct Attribute {
  uint16_t type = 0;
  std::vector<uint8_t> value;
};

struct ErrorCode {
  int code = 0;  // 300..699
  std::string reason;
};

class Message {
 public:
  Message() = default;
  Message(Method method, MessageClass cls, const TransactionId& id)
      : method(method), cls(cls), transactionId(id) {}

  Method method = Method::kBinding;
  MessageClass cls = MessageClass::kRequest;
  TransactionId transactionId{};
  // In wire order, without MESSAGE-INTEGRITY and FINGERPRINT (encode() adds those).
  std::vector<Attribute> attributes;

  void add(uint16_t type, std::span<const uint8_t> value);
  void addString(uint16_t type, std::string_view value);
  void addUint32(uint16_t type, uint32_t value);
  void addUint64(uint16_t type, uint64_t value);
  void addFlag(uint16_t type) { add(type, {}); }
  void addXorAddress(uint16_t type, const TransportAddress& address);
  void addErrorCode(int code, std::string_view reason);

  const Attribute* find(uint16_t type) const;
  bool has(uint16_t type) const { return find(type) != nullptr; }
  std::optional<std::string> getString(uint16_t type) const;
  std::optional<uint32_t> getUint32(uint16_t type) const;
  std::optional<uint64_t> getUint64(uint16_t type) const;
  std::optional<TransportAddress> getXorAddress(uint16_t type) const;
  std::optional<ErrorCode> getErrorCode() const;

  // The wire form. A non-empty key appends MESSAGE-INTEGRITY (HMAC-SHA1 with that key);
  // `fingerprint` then appends FINGERPRINT.
  std::vector<uint8_t> encode(std::span<const uint8_t> integrityKey = {},
                              bool fingerprint = false) const;

  // Set by parse(): whether the message carried these two attributes (the fingerprint,
  // when present, has been checked), and the comprehension-required attributes this
  // codec does not know.
  bool hasIntegrity() const { return integrityOffset_ != 0; }
  bool hasFingerprint() const { return hasFingerprint_; }
  const std::vector<uint16_t>& unknownRequired() const { return unknownRequired_; }

  // Checks MESSAGE-INTEGRITY against `raw`, the bytes this message was parsed from.
  // False when absent or wrong.
  bool verifyIntegrity(std::span<const uint8_t> raw, std::span<const uint8_t> key) const;

 private:
  friend base::Result<Message> parse(std::span<const uint8_t> data);
  size_t integrityOffset_ = 0;
  bool hasFingerprint_ = false;
  std::vector<uint16_t> unknownRequired_;
};

// A quick test for the STUN framing: header, magic cookie and length.
bool looksLikeStun(std::span<const uint8_t> data);

// Parses one whole STUN message. Attributes after MESSAGE-INTEGRITY other than
// FINGERPRINT are ignored; anything after FINGERPRINT, a bad length, padding overrun or a
// wrong fingerprint is an error.
base::Result<Message> parse(std::span<const uint8_t> data);

}  // namespace rtc::stun

/*
 * Encodes and decodes STUN messages. Builders append typed attributes to a Message in order.
 * encode lays them out with 4-byte padding and, when asked, appends MESSAGE-INTEGRITY and then
 * FINGERPRINT, rewriting the header length first so each checksum covers a header that already
 * counts it. parse validates framing, checks FINGERPRINT at once and remembers where the first
 * MESSAGE-INTEGRITY sits, so verifyIntegrity can recompute it later from the same raw bytes. XOR
 * addresses use the message's transactionId: it must be set before addXorAddress, and parse takes
 * it from the header.
 */
#include "rtc/stun/message.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstring>

#include "base/big_endian.h"
#include "rtc/stun/integrity.h"

namespace rtc::stun {

namespace {

namespace be = base::big_endian;

// The 12 method bits are split around the two class bits, which land at bits 4 and 8: method 0x001
// with class value 2 gives 0x0101, with class value 0 gives 0x0001.
uint16_t encodeType(Method m, MessageClass c) {
  auto mv = static_cast<uint16_t>(m);
  auto cv = static_cast<uint16_t>(c);
  return static_cast<uint16_t>((mv & 0x000F) | ((mv & 0x0070) << 1) | ((mv & 0x0F80) << 2) |
                               ((cv & 1) << 4) | ((cv & 2) << 7));
}

// padded(5) is 8; padded(8) stays 8.
size_t padded(size_t n) {
  return (n + 3) & ~size_t{3};
}

// Types below 0x8000 missing here are recorded by parse as unknown comprehension-required;
// FINGERPRINT is handled by parse before this is consulted.
bool knownAttribute(uint16_t t) {
  switch (t) {
    case attr::kMappedAddress:
    case attr::kUsername:
    case attr::kMessageIntegrity:
    case attr::kPadding:
    case attr::kErrorCode:
    case attr::kUnknownAttributes:
    case attr::kChannelNumber:
    case attr::kLifetime:
    case attr::kXorPeerAddress:
    case attr::kData:
    case attr::kRealm:
    case attr::kNonce:
    case attr::kXorRelayedAddress:
    case attr::kRequestedAddressFamily:
    case attr::kEvenPort:
    case attr::kRequestedTransport:
    case attr::kDontFragment:
    case attr::kMessageIntegritySha256:
    case attr::kPasswordAlgorithm:
    case attr::kUserhash:
    case attr::kXorMappedAddress:
    case attr::kReservationToken:
    case attr::kPriority:
    case attr::kUseCandidate:
      return true;
    default:
      return false;
  }
}

}  // namespace

TransactionId newTransactionId() {
  TransactionId id{};
  if (RAND_bytes(id.data(), static_cast<int>(id.size())) != 1) {
    // The random source failing is not something to carry on from quietly.
    std::abort();
  }
  return id;
}

void Message::add(uint16_t type, std::span<const uint8_t> value) {
  // Appended at the end; repeated types are kept.
  attributes.push_back(Attribute{type, {value.begin(), value.end()}});
}

void Message::addString(uint16_t type, std::string_view value) {
  add(type, {reinterpret_cast<const uint8_t*>(value.data()), value.size()});
}

void Message::addUint32(uint16_t type, uint32_t value) {
  std::vector<uint8_t> v;
  be::append32(v, value);
  add(type, v);
}

void Message::addUint64(uint16_t type, uint64_t value) {
  std::vector<uint8_t> v;
  // Most significant half first, as getUint64 reads it.
  be::append32(v, static_cast<uint32_t>(value >> 32));
  be::append32(v, static_cast<uint32_t>(value));
  add(type, v);
}

void Message::addXorAddress(uint16_t type, const TransportAddress& address) {
  std::vector<uint8_t> v;
  v.push_back(0);
  v.push_back(address.ip.is_v4() ? 0x01 : 0x02);
  // The port is XORed with the cookie's top 16 bits; the address with the cookie's 4 bytes and,
  // for IPv6, the 12 transaction id bytes too, which is why transactionId must already be final.
  be::append16(v, static_cast<uint16_t>(address.port ^ (kMagicCookie >> 16)));
  uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, transactionId.data(), 12);
  if (address.ip.is_v4()) {
    auto bytes = address.ip.to_v4().to_bytes();
    for (size_t i = 0; i < 4; ++i) v.push_back(bytes[i] ^ mask[i]);
  } else {
    auto bytes = address.ip.to_v6().to_bytes();
    for (size_t i = 0; i < 16; ++i) v.push_back(bytes[i] ^ mask[i]);
  }
  add(type, v);
}

void Message::addErrorCode(int code, std::string_view reason) {
  // Code 401 becomes class byte 4 and number byte 1; the reason follows unpadded, and encode adds
  // the padding.
  std::vector<uint8_t> v{0, 0, static_cast<uint8_t>(code / 100), static_cast<uint8_t>(code % 100)};
  v.insert(v.end(), reason.begin(), reason.end());
  add(attr::kErrorCode, v);
}

// First match only; later duplicates are hidden.
const Attribute* Message::find(uint16_t type) const {
  for (const auto& a : attributes) {
    if (a.type == type) return &a;
  }
  return nullptr;
}

std::optional<std::string> Message::getString(uint16_t type) const {
  const Attribute* a = find(type);
  if (!a) return std::nullopt;
  // Raw bytes, with no UTF-8 check.
  return std::string(a->value.begin(), a->value.end());
}

std::optional<uint32_t> Message::getUint32(uint16_t type) const {
  const Attribute* a = find(type);
  if (!a || a->value.size() != 4) return std::nullopt;
  return be::read32(a->value.data());
}

std::optional<uint64_t> Message::getUint64(uint16_t type) const {
  const Attribute* a = find(type);
  if (!a || a->value.size() != 8) return std::nullopt;
  return uint64_t{be::read32(a->value.data())} << 32 | be::read32(a->value.data() + 4);
}

std::optional<TransportAddress> Message::getXorAddress(uint16_t type) const {
  const Attribute* a = find(type);
  // A length that does not fit the family, or a family other than 1 or 2, gives nullopt.
  if (!a || a->value.size() < 4) return std::nullopt;
  const uint8_t* p = a->value.data();
  uint8_t family = p[1];
  uint16_t port = static_cast<uint16_t>(be::read16(p + 2) ^ (kMagicCookie >> 16));
  uint8_t mask[16];
  for (int i = 0; i < 4; ++i) mask[i] = static_cast<uint8_t>(kMagicCookie >> (24 - 8 * i));
  std::memcpy(mask + 4, transactionId.data(), 12);
  if (family == 0x01 && a->value.size() == 8) {
    asio::ip::address_v4::bytes_type b;
    for (size_t i = 0; i < 4; ++i) b[i] = p[4 + i] ^ mask[i];
    return TransportAddress{asio::ip::address_v4(b), port};
  }
  if (family == 0x02 && a->value.size() == 20) {
    asio::ip::address_v6::bytes_type b;
    for (size_t i = 0; i < 16; ++i) b[i] = p[4 + i] ^ mask[i];
    return TransportAddress{asio::ip::address_v6(b), port};
  }
  return std::nullopt;
}

std::optional<ErrorCode> Message::getErrorCode() const {
  const Attribute* a = find(attr::kErrorCode);
  if (!a || a->value.size() < 4) return std::nullopt;
  // Only the low 3 bits of byte 2 hold the class; classes outside 3..6 or numbers above 99 are
  // refused.
  int cls = a->value[2] & 0x07;
  int number = a->value[3];
  if (cls < 3 || cls > 6 || number > 99) return std::nullopt;
  return ErrorCode{cls * 100 + number, std::string(a->value.begin() + 4, a->value.end())};
}

std::vector<uint8_t> Message::encode(std::span<const uint8_t> integrityKey,
                                     bool fingerprint) const {
  std::vector<uint8_t> out;
  size_t body = 0;
  for (const auto& a : attributes) body += 4 + padded(a.value.size());
  // The extra 24 and 8 bytes leave room for the optional MESSAGE-INTEGRITY and FINGERPRINT
  // attributes.
  out.reserve(kHeaderSize + body + 24 + 8);
  be::append16(out, encodeType(method, cls));
  be::append16(out, 0);  // length, set below
  be::append32(out, kMagicCookie);
  out.insert(out.end(), transactionId.begin(), transactionId.end());
  for (const auto& a : attributes) {
    be::append16(out, a.type);
    be::append16(out, static_cast<uint16_t>(a.value.size()));
    out.insert(out.end(), a.value.begin(), a.value.end());
    // Zero padding after each value; the length field keeps the unpadded size.
    out.resize(padded(out.size()), 0);
  }
  if (!integrityKey.empty()) {
    // The length covers MESSAGE-INTEGRITY itself while the HMAC is computed.
    be::write16(out.data() + 2, static_cast<uint16_t>(out.size() - kHeaderSize + 24));
    // The HMAC covers the header and attributes written so far, not MESSAGE-INTEGRITY itself; an
    // empty key means no MESSAGE-INTEGRITY at all.
    auto mac = hmacSha1(integrityKey, out);
    be::append16(out, attr::kMessageIntegrity);
    be::append16(out, 20);
    out.insert(out.end(), mac.begin(), mac.end());
  }
  if (fingerprint) {
    // The length counts FINGERPRINT's 8 bytes, and the CRC covers everything before it,
    // MESSAGE-INTEGRITY included, XORed with kFingerprintXor.
    be::write16(out.data() + 2, static_cast<uint16_t>(out.size() - kHeaderSize + 8));
    uint32_t crc = crc32(out) ^ kFingerprintXor;
    be::append16(out, attr::kFingerprint);
    be::append16(out, 4);
    be::append32(out, crc);
  }
  // The final length excludes the 20-byte header.
  be::write16(out.data() + 2, static_cast<uint16_t>(out.size() - kHeaderSize));
  return out;
}

bool Message::verifyIntegrity(std::span<const uint8_t> raw, std::span<const uint8_t> key) const {
  // raw must be the bytes parse read into this message. Offset 0 means no MESSAGE-INTEGRITY was
  // seen, since any real offset is at least the header size.
  if (integrityOffset_ == 0 || raw.size() < integrityOffset_ + 24) return false;
  std::vector<uint8_t> covered(raw.begin(), raw.begin() + integrityOffset_);
  // The copy stops at the attribute, and its length is rewritten as if MESSAGE-INTEGRITY were
  // last, matching encode; CRYPTO_memcmp compares in constant time.
  be::write16(covered.data() + 2, static_cast<uint16_t>(integrityOffset_ - kHeaderSize + 24));
  auto mac = hmacSha1(key, covered);
  return CRYPTO_memcmp(mac.data(), raw.data() + integrityOffset_ + 4, 20) == 0;
}

bool looksLikeStun(std::span<const uint8_t> data) {
  // Requires the top two type bits zero, the cookie, and a length that is a multiple of 4 and
  // accounts for every byte after the header, so trailing data fails.
  if (data.size() < kHeaderSize || (data[0] & 0xC0) != 0) return false;
  if (be::read32(data.data() + 4) != kMagicCookie) return false;
  size_t len = be::read16(data.data() + 2);
  return len % 4 == 0 && kHeaderSize + len == data.size();
}

base::Result<Message> parse(std::span<const uint8_t> data) {
  if (!looksLikeStun(data)) return base::Error::make("not a STUN message");
  Message m;
  uint16_t type = be::read16(data.data());
  // Inverse of encodeType: the class bits at 4 and 8 are dropped and the method pieces closed up.
  m.method = static_cast<Method>((type & 0x000F) | ((type & 0x00E0) >> 1) | ((type & 0x3E00) >> 2));
  m.cls = static_cast<MessageClass>(((type >> 4) & 1) | ((type >> 7) & 2));
  std::memcpy(m.transactionId.data(), data.data() + 8, 12);

  size_t pos = kHeaderSize;
  while (pos < data.size()) {
    if (data.size() - pos < 4) return base::Error::make("truncated STUN attribute");
    uint16_t at = be::read16(data.data() + pos);
    size_t len = be::read16(data.data() + pos + 2);
    // The padded length must fit, so the last attribute needs its padding too.
    if (data.size() - pos - 4 < padded(len)) return base::Error::make("truncated STUN attribute");
    const uint8_t* value = data.data() + pos + 4;
    // Checked before the type, so anything at all after FINGERPRINT fails the whole message.
    if (m.hasFingerprint_) return base::Error::make("STUN attribute after FINGERPRINT");
    if (at == attr::kFingerprint) {
      if (len != 4) return base::Error::make("bad STUN FINGERPRINT");
      // Verified here with the header length rewritten to end after FINGERPRINT, mirroring encode;
      // FINGERPRINT is not stored as an attribute.
      std::vector<uint8_t> covered(data.begin(), data.begin() + pos);
      be::write16(covered.data() + 2, static_cast<uint16_t>(pos - kHeaderSize + 8));
      if ((crc32(covered) ^ kFingerprintXor) != be::read32(value)) {
        return base::Error::make("STUN fingerprint mismatch");
      }
      m.hasFingerprint_ = true;
    } else if (at == attr::kMessageIntegrity) {
      if (len != 20) return base::Error::make("bad STUN MESSAGE-INTEGRITY");
      // Only the first MESSAGE-INTEGRITY is remembered and none is stored; afterwards every
      // attribute but FINGERPRINT is skipped.
      if (m.integrityOffset_ == 0) m.integrityOffset_ = pos;
    } else if (m.integrityOffset_ == 0) {
      // Attributes after MESSAGE-INTEGRITY are not covered by it: ignore them.
      if (at < 0x8000 && !knownAttribute(at)) m.unknownRequired_.push_back(at);
      // Duplicates are kept in order; find() returns the first.
      m.attributes.push_back(Attribute{at, std::vector<uint8_t>(value, value + len)});
    }
    pos += 4 + padded(len);
  }
  return m;
}

}  // namespace rtc::stun

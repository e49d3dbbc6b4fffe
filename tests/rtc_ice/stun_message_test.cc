/*
 * Checks the STUN codec and its framing helpers against exact bytes. Published vectors are turned
 * into bytes by a local hex reader, then parsed and checked for fingerprint, for integrity under
 * the right key and a wrong one, and for their decoded attributes. Messages built in code are
 * encoded and parsed back so every attribute can be compared. Damaged copies of one valid signed
 * message must each fail to parse, while attributes that follow MESSAGE-INTEGRITY are dropped
 * rather than believed. Last come ChannelData encoding and parsing, and StreamFramer splitting a
 * byte stream, fed in any chunk size, into whole STUN and ChannelData frames.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "rtc/stun/channel_data.h"
#include "rtc/stun/integrity.h"
#include "rtc/stun/message.h"
#include "rtc/stun/stream_framer.h"

namespace rtc::stun {
namespace {

// Turns lowercase hex into bytes and skips every other character, so spaces or line breaks in a
// vector do no harm. Uppercase letters are skipped too, and a trailing odd nibble is dropped: "0a
// b" gives the single byte 0x0a.
std::vector<uint8_t> hex(std::string_view text) {
  std::vector<uint8_t> out;
  // -1 means no high nibble is waiting; otherwise it holds the first digit of the current pair.
  int hi = -1;
  for (char c : text) {
    int v = std::isdigit(static_cast<unsigned char>(c)) ? c - '0'
            : (c >= 'a' && c <= 'f')                    ? c - 'a' + 10
                                                        : -1;
    if (v < 0) continue;
    if (hi < 0) {
      hi = v;
    } else {
      // The first digit of a pair is the high nibble: "3f" gives 3 << 4 | 15 = 0x3f.
      out.push_back(static_cast<uint8_t>(hi << 4 | v));
      hi = -1;
    }
  }
  return out;
}

// Builds the IP and port pair the codec compares addresses with; make_address accepts both IPv4
// and IPv6 text.
TransportAddress addr(const char* ip, uint16_t port) {
  return {asio::ip::make_address(ip), port};
}

// Published STUN test vectors (RFC 5769): integrity, fingerprint and XOR addresses.
TEST(StunVectors, ShortTermMessagesParseAndVerify) {
  // Every vector here is checked under this one short-term key; each case must verify under it and
  // fail under any other.
  const auto key = shortTermKey("VOkJxbRl1RmTxUk/WvJxBt");
  struct Case {
    const char* name;
    std::string bytes;
    std::optional<TransportAddress> mapped;
  } cases[] = {
      {"request",
       "000100582112a442b7e7a701bc34d686fa87dfae802200105354554e207465737420636c69656e74"
       "002400046e0001ff80290008932ff9b151263b36000600096576746a3a68367659202020"
       "000800149aeaa70cbfd8cb56781ef2b5b2d3f249c1b571a280280004e57a3bcf",
       std::nullopt},
      {"ipv4 response",
       "0101003c2112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
       "002000080001a147e112a643000800142b91f599fd9e90c38c7489f92af9ba53f06be7d7"
       "80280004c07d4c96",
       addr("192.0.2.1", 32853)},
      {"ipv6 response",
       "010100482112a442b7e7a701bc34d686fa87dfae8022000b7465737420766563746f7220"
       "002000140002a1470113a9faa5d3f179bc25f4b5bed2b9d900080014a382954e4be67bf1"
       "1784c97c8292c275bfe3ed4180280004c8fb0b4c",
       addr("2001:db8:1234:5678:11:2233:4455:6677", 32853)},
  };
  // Each vector must parse, carry a fingerprint, and pass integrity only with the matching key.
  // The request has no XOR-MAPPED-ADDRESS, so its expected value is nullopt.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto raw = hex(c.bytes);
    auto m = parse(raw);
    ASSERT_TRUE(m.ok()) << m.error().text();
    EXPECT_TRUE(m->hasFingerprint());
    EXPECT_TRUE(m->verifyIntegrity(raw, key));
    EXPECT_FALSE(m->verifyIntegrity(raw, shortTermKey("wrong password........")));
    EXPECT_EQ(m->getXorAddress(attr::kXorMappedAddress), c.mapped);
  }
  // The request vector is parsed again so its decoded fields can be checked beyond integrity.
  auto request = parse(hex(cases[0].bytes));
  EXPECT_EQ(request->method, Method::kBinding);
  EXPECT_EQ(request->cls, MessageClass::kRequest);
  EXPECT_EQ(request->getString(attr::kUsername), "evtj:h6vY");
  EXPECT_EQ(request->getUint32(attr::kPriority), 0x6e0001ffu);
  EXPECT_EQ(request->getUint64(attr::kIceControlled), 0x932ff9b151263b36u);
}

// Long-term credentials: the username is read out of the message itself and passed, with the realm
// and password, to longTermKey.
TEST(StunVectors, LongTermKey) {
  auto raw =
      hex("000100602112a44278ad3433c6ad72c029da412e00060012e3839ee38388e383aae38383e382afe3"
          "82b90000001500 1c662f2f3439396b39353464364f4c33346f4c39465354767936347341"
          "0014000b6578616d706c652e6f726700000800 14f67024656dd64a3e02b8e0712e85c9a28ca89666");
  auto m = parse(raw);
  ASSERT_TRUE(m.ok()) << m.error().text();
  auto user = m->getString(attr::kUsername);
  ASSERT_TRUE(user);
  EXPECT_EQ(m->getString(attr::kRealm), "example.org");
  // A password that differs only in letter case must give a key that fails, so the derivation
  // keeps case.
  EXPECT_TRUE(m->verifyIntegrity(raw, longTermKey(*user, "example.org", "TheMatrIX")));
  EXPECT_FALSE(m->verifyIntegrity(raw, longTermKey(*user, "example.org", "thematrix")));
}

// A message holding every attribute kind is encoded four ways, with and without a key and with and
// without a fingerprint. Each result must be a multiple of 4 bytes and parse back to the same
// header and the same attributes, in order and byte for byte.
TEST(StunMessage, EncodeRoundTripsEveryAttributeKind) {
  Message m(Method::kAllocate, MessageClass::kSuccess, newTransactionId());
  m.addString(attr::kUsername, "user:name");  // 9 bytes: padded
  m.addUint32(attr::kLifetime, 600);
  m.addUint64(attr::kIceControlling, 0x0123456789abcdefULL);
  m.addFlag(attr::kUseCandidate);
  m.addXorAddress(attr::kXorRelayedAddress, addr("203.0.113.20", 50000));
  m.addXorAddress(attr::kXorMappedAddress, addr("2001:db8::1", 1));
  m.addErrorCode(438, "Stale Nonce");
  // Any byte span serves as a key here; an empty span means encode adds no MESSAGE-INTEGRITY.
  const std::vector<uint8_t> key = {1, 2, 3};
  for (bool withKey : {false, true}) {
    for (bool fingerprint : {false, true}) {
      SCOPED_TRACE(std::to_string(withKey) + std::to_string(fingerprint));
      auto raw = m.encode(withKey ? std::span<const uint8_t>(key) : std::span<const uint8_t>(),
                          fingerprint);
      EXPECT_EQ(raw.size() % 4, 0u);
      auto back = parse(raw);
      ASSERT_TRUE(back.ok()) << back.error().text();
      EXPECT_EQ(back->method, Method::kAllocate);
      EXPECT_EQ(back->cls, MessageClass::kSuccess);
      EXPECT_EQ(back->transactionId, m.transactionId);
      // The counts match in all four combinations, so the integrity and fingerprint trailers added
      // by encode are never counted as ordinary attributes on either side.
      ASSERT_EQ(back->attributes.size(), m.attributes.size());
      for (size_t i = 0; i < m.attributes.size(); ++i) {
        EXPECT_EQ(back->attributes[i].type, m.attributes[i].type);
        EXPECT_EQ(back->attributes[i].value, m.attributes[i].value);
      }
      EXPECT_EQ(back->hasFingerprint(), fingerprint);
      // verifyIntegrity is false when the message has no MESSAGE-INTEGRITY at all, not only when
      // the key is wrong.
      EXPECT_EQ(back->verifyIntegrity(raw, key), withKey);
      EXPECT_EQ(back->getXorAddress(attr::kXorRelayedAddress), addr("203.0.113.20", 50000));
      EXPECT_EQ(back->getXorAddress(attr::kXorMappedAddress), addr("2001:db8::1", 1));
      auto err = back->getErrorCode();
      ASSERT_TRUE(err);
      EXPECT_EQ(err->code, 438);
      EXPECT_EQ(err->reason, "Stale Nonce");
    }
  }
}

// The 16-bit type field packs the method bits with the two class bits at bit 4 and bit 8. Binding
// 0x001 with error (both class bits) gives 0x0111, Send 0x006 as an indication (bit 4) gives
// 0x0016, and ChannelBind 0x009 as a success (bit 8) gives 0x0109.
TEST(StunMessage, MethodAndClassBitsInterleave) {
  struct Case {
    Method method;
    MessageClass cls;
    uint16_t type;
  } cases[] = {
      {Method::kBinding, MessageClass::kRequest, 0x0001},
      {Method::kBinding, MessageClass::kSuccess, 0x0101},
      {Method::kBinding, MessageClass::kError, 0x0111},
      {Method::kAllocate, MessageClass::kError, 0x0113},
      {Method::kSend, MessageClass::kIndication, 0x0016},
      {Method::kData, MessageClass::kIndication, 0x0017},
      {Method::kChannelBind, MessageClass::kSuccess, 0x0109},
  };
  for (const auto& c : cases) {
    // The transaction ID plays no part in the type field, so an empty one is enough here.
    auto raw = Message(c.method, c.cls, {}).encode();
    // The type is big-endian in the first two bytes.
    EXPECT_EQ(raw[0] << 8 | raw[1], c.type);
    auto back = parse(raw);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(back->method, c.method);
    EXPECT_EQ(back->cls, c.cls);
  }
}

// Each case breaks one rule of the wire format in a copy of a valid message that is signed and
// fingerprinted. Every copy must be refused by parse itself, before any key is checked.
TEST(StunMessage, RejectsMalformedInput) {
  Message m(Method::kBinding, MessageClass::kRequest, newTransactionId());
  m.addString(attr::kUsername, "abcd:efgh");
  const auto good = m.encode(shortTermKey("password"), true);
  // Works on a fresh copy of good, so no case sees another case's change.
  auto mutate = [&](auto fn) {
    auto copy = good;
    fn(copy);
    return copy;
  };
  struct Case {
    const char* name;
    // The 20-byte header is too short by one byte in "short". Byte 4 starts the magic cookie, and
    // bytes 2 and 3 hold the big-endian body length.
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short", std::vector<uint8_t>(good.begin(), good.begin() + 19)},
      {"top bits set", mutate([](auto& b) { b[0] |= 0x80; })},
      {"bad cookie", mutate([](auto& b) { b[4] ^= 1; })},
      {"length not multiple of 4", mutate([](auto& b) { b[3] += 1; })},
      {"length beyond data", mutate([](auto& b) { b[3] += 4; })},
      {"attribute overruns", mutate([](auto& b) { b[23] = 0xF0; })},
      {"fingerprint wrong", mutate([](auto& b) { b[b.size() - 1] ^= 1; })},
      {"attribute after fingerprint", mutate([](auto& b) {
         // A header-only attribute of length 0 is appended and the length is raised by 4 to match,
         // so only its place after FINGERPRINT is wrong.
         b.insert(b.end(), {0x80, 0x22, 0, 0});
         b[3] += 4;
       })},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.bytes).ok()) << c.name;
  }
  // A changed byte covered by MESSAGE-INTEGRITY fails it (fingerprint re-done to match).
  auto tampered = parse(good);
  ASSERT_TRUE(tampered.ok());
  auto changed = good;
  // Header 20 bytes plus the 4-byte attribute header puts byte 24 at the first byte of the
  // USERNAME value.
  changed[24] ^= 1;                    // inside USERNAME
  // With the 8-byte FINGERPRINT gone, parse has no checksum to reject the change, so only
  // verifyIntegrity can catch it.
  changed.resize(changed.size() - 8);  // drop FINGERPRINT
  // This body is well under 256 bytes, so the length lives in byte 3 alone.
  changed[3] = static_cast<uint8_t>(changed[3] - 8);
  auto reparsed = parse(changed);
  ASSERT_TRUE(reparsed.ok());
  EXPECT_FALSE(reparsed->verifyIntegrity(changed, shortTermKey("password")));
}

// 0x0777 is below 0x8000, so a receiver must understand it; 0xC001 is above, so it may be ignored.
// Only the first must be reported.
TEST(StunMessage, IgnoresUnprotectedTrailersAndReportsUnknownRequired) {
  Message m(Method::kBinding, MessageClass::kRequest, newTransactionId());
  m.addString(0x0777, "x");  // comprehension-required, unknown
  m.addString(0xC001, "y");  // comprehension-optional, unknown
  auto raw = m.encode(shortTermKey("pw"), false);
  // An attribute after MESSAGE-INTEGRITY is not covered: dropped on parse.
  raw.insert(raw.end(), {0x00, 0x06, 0x00, 0x04, 'e', 'v', 'i', 'l'});
  raw[3] = static_cast<uint8_t>(raw[3] + 8);
  auto back = parse(raw);
  ASSERT_TRUE(back.ok());
  // The trailing attribute was dropped, so no username shows up, even though the appended
  // attribute claims to be one.
  EXPECT_FALSE(back->has(attr::kUsername));
  // Verification still passes after the header length was raised, so it must measure the message
  // as ending at MESSAGE-INTEGRITY, not use the length in the header.
  EXPECT_TRUE(back->verifyIntegrity(raw, shortTermKey("pw")));
  EXPECT_EQ(back->unknownRequired(), std::vector<uint16_t>{0x0777});
}

// A ChannelData frame is a 4-byte header (channel, length) and the payload. Padding rounds 4 + 5 =
// 9 up to 12.
TEST(ChannelData, FramesAndRejects) {
  const std::vector<uint8_t> payload = {1, 2, 3, 4, 5};
  auto padded = encodeChannelData(0x4001, payload, true);
  auto plain = encodeChannelData(0x4001, payload, false);
  EXPECT_EQ(padded.size(), 12u);
  EXPECT_EQ(plain.size(), 9u);
  // Both forms parse to the same channel and payload, so the parser accepts up to three trailing
  // padding bytes beyond the stated length.
  for (const auto& bytes : {padded, plain}) {
    EXPECT_TRUE(looksLikeChannelData(bytes));
    auto cd = parseChannelData(bytes);
    ASSERT_TRUE(cd);
    EXPECT_EQ(cd->channel, 0x4001);
    EXPECT_EQ(std::vector<uint8_t>(cd->data.begin(), cd->data.end()), payload);
  }
  // 0x3FFF lies below the channel number range, so the frame is refused even though it is well
  // formed.
  EXPECT_FALSE(parseChannelData(encodeChannelData(0x3FFF, payload, false)));  // not a channel
  // One byte short of the 5 the length field states.
  EXPECT_FALSE(parseChannelData(std::vector<uint8_t>(plain.begin(), plain.end() - 1)));
  auto extra = padded;
  extra.push_back(0);  // more than 3 bytes of padding
  EXPECT_FALSE(parseChannelData(extra));
}

// Three rounds of a signed STUN message followed by a padded ChannelData frame are fed in chunks
// of 1, 3, 7 and the whole stream. Every split must give the same 6 frames.
TEST(StreamFramer, SplitsMixedFramesAcrossArbitraryChunks) {
  Message m(Method::kBinding, MessageClass::kSuccess, newTransactionId());
  m.addXorAddress(attr::kXorMappedAddress, addr("198.51.100.10", 4000));
  auto stun = m.encode(shortTermKey("pw"), true);
  const std::vector<uint8_t> payload = {9, 8, 7};
  auto cd = encodeChannelData(0x4ABC, payload, true);
  std::vector<uint8_t> stream;
  for (int i = 0; i < 3; ++i) {
    stream.insert(stream.end(), stun.begin(), stun.end());
    stream.insert(stream.end(), cd.begin(), cd.end());
  }
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{7}, stream.size()}) {
    StreamFramer framer;
    std::vector<std::vector<uint8_t>> frames;
    for (size_t i = 0; i < stream.size(); i += chunk) {
      // The last chunk is cut short when the stream size is not a multiple of chunk, so the
      // subspan never runs past the end.
      framer.append(std::span(stream).subspan(i, std::min(chunk, stream.size() - i)));
      // After each append the framer is drained: next() gives an error, an empty optional when
      // more bytes are needed, or one whole frame.
      for (;;) {
        auto f = framer.next();
        ASSERT_TRUE(f.ok());
        if (!f->has_value()) break;
        // f holds an optional frame, so the double dereference moves the frame bytes out.
        frames.push_back(std::move(**f));
      }
    }
    ASSERT_EQ(frames.size(), 6u) << chunk;
    EXPECT_EQ(frames[0], stun);
    // The framer returns the 4-byte header and 3 payload bytes and skips the padding, yet it stays
    // aligned on the next frame.
    EXPECT_EQ(frames[1], std::vector<uint8_t>(cd.begin(), cd.begin() + 7));  // no padding
  }
  StreamFramer bad;
  bad.append(std::vector<uint8_t>{0x80, 0, 0, 0});
  // A first byte that opens neither frame type must give an error, not a wait for more bytes.
  EXPECT_FALSE(bad.next().ok());
}

}  // namespace
}  // namespace rtc::stun

/*
 * Tests the SCTP transport over DTLS between two in-process stacks from StackPair, whose link can
 * drop, reorder or batch datagrams and counts what it carries. Each test sets handlers and options
 * on pair.client and pair.server, and optionally a created callback that runs before the
 * association is up. connect() then brings the association up. Sends follow, and runUntil drives
 * pair.io until the handlers have seen the expected outcome. The cases cover ordered delivery per
 * stream on poor links, path MTU, acknowledgement rate, stream resets, throwing handlers,
 * oversized incoming messages and abort.
 */
#include "rtc/sctp/sctp_transport.h"

#include <gtest/gtest.h>

#include <map>
#include <numeric>
#include <optional>

#include "tests/rtc_stack/stack_pair.h"

namespace rtc::sctp {
namespace {

using testing::LinkOptions;
using testing::runUntil;
using testing::StackPair;

// Byte i is seed + 7*i, wrapped to a byte; each message gets its own seed, so together with its
// size its contents tell which send it came from.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed + i * 7);
  return v;
}

// One delivered message as the message handler hands it over: stream, payload protocol id and
// bytes.
struct Received {
  uint16_t stream;
  uint32_t ppid;
  std::vector<uint8_t> data;
};

// A named set of link options; the name becomes the suffix of each instantiated test.
struct LinkCase {
  const char* name;
  LinkOptions link;
};

class SctpOverDtls : public ::testing::TestWithParam<LinkCase> {};

TEST_P(SctpOverDtls, DeliversMessagesOfEverySizeInOrderPerStream) {
  StackPair pair(GetParam().link);
  std::vector<Received> atServer;
  std::map<uint16_t, size_t> sentBytes;
  pair.server.handlers.message = [&](uint16_t s, uint32_t p, std::vector<uint8_t>&& d) {
    atServer.push_back({s, p, std::move(d)});
  };
  pair.client.handlers.sent = [&](uint16_t s, size_t n) { sentBytes[s] += n; };
  ASSERT_TRUE(pair.connect());

  // 1200 and 1201 straddle the default path MTU of 1200, and the larger sizes need many packets
  // each.
  const std::vector<size_t> sizes = {1, 100, 1200, 1201, 65536, 262144, 3, 200000};
  size_t total = 0;
  for (size_t i = 0; i < sizes.size(); ++i) {
    // Even indices go on stream 0 and odd ones on stream 2, so both streams carry mixed sizes.
    uint16_t stream = static_cast<uint16_t>(i % 2 == 0 ? 0 : 2);
    ASSERT_FALSE(pair.client.sctp->send(stream, 53, pattern(sizes[i], uint8_t(i)), {}));
    total += sizes[i];
  }
  ASSERT_TRUE(runUntil(
      pair.io, [&] { return atServer.size() == sizes.size(); }, std::chrono::seconds(60)));
  // Order holds within each stream; streams may interleave.
  std::map<uint16_t, std::vector<size_t>> order;
  for (const auto& r : atServer) {
    EXPECT_EQ(r.ppid, 53u);
    // Finds the sent message with the same contents; every size and seed pair is distinct, so at
    // most one index matches.
    size_t i = 0;
    while (i < sizes.size() && !(r.data == pattern(sizes[i], uint8_t(i)))) ++i;
    ASSERT_LT(i, sizes.size()) << "a message arrived corrupted (" << r.data.size() << " bytes)";
    order[r.stream].push_back(i);
  }
  for (auto& [stream, seq] : order) {
    // Indices in ascending order per stream mean each stream delivered in sending order.
    EXPECT_TRUE(std::is_sorted(seq.begin(), seq.end())) << "stream " << stream;
  }
  // The sent handler reports bytes per stream, and together they must cover every byte queued.
  EXPECT_EQ(sentBytes[0] + sentBytes[2], total);
  EXPECT_EQ(pair.client.sctp->queuedBytes(), 0u);
}

INSTANTIATE_TEST_SUITE_P(Links, SctpOverDtls,
                         ::testing::Values(LinkCase{"clean", {}}, LinkCase{"lossy", {0.05, 0, 5}},
                                           LinkCase{"reordering", {0, 0.1, 9}},
                                           // Takes the base packet size in DTLS, no more.
                                           LinkCase{"narrow", {0, 0, 1, 1300}}),
                         [](const auto& info) { return std::string(info.param.name); });

// Packets keep to the size set, whether set before the association is up (where a larger
// size than the default may be chosen) or after (where only a smaller one takes effect).
TEST(Sctp, PacketsKeepToThePathMtu) {
  struct Case {
    const char* name;
    std::optional<uint16_t> before, after;
    uint16_t expected;
  };
  for (const Case& c :
       {Case{"default", {}, {}, 1200}, Case{"raised before", 1408, {}, 1408},
        Case{"lowered after", 1408, 1200, 1200}, Case{"not raised after", {}, 1408, 1200}}) {
    SCOPED_TRACE(c.name);
    StackPair pair;
    // created runs once the client transport exists, before the association is up.
    if (c.before) pair.client.created = [&](const auto& sctp) { sctp->setPathMtu(*c.before); };
    size_t received = 0;
    pair.server.handlers.message = [&](uint16_t, uint32_t, std::vector<uint8_t>&& d) {
      received += d.size();
    };
    ASSERT_TRUE(pair.connect());
    if (c.after) pair.client.sctp->setPathMtu(*c.after);
    EXPECT_EQ(pair.client.sctp->pathMtu(), c.expected);

    // Resets side a's record of its largest datagram, so only the 200000-byte transfer counts.
    pair.link().a().clearLargest();
    ASSERT_FALSE(pair.client.sctp->send(0, 53, pattern(200000, 1), {}));
    ASSERT_TRUE(runUntil(pair.io, [&] { return received == 200000; }));
    // The largest datagram is a full packet in its DTLS record.
    const size_t largest = pair.link().a().largestCarried();
    // The largest datagram is one full packet plus its DTLS record, which the test allows to add
    // at most 64 bytes.
    EXPECT_GT(largest, c.expected);
    EXPECT_LE(largest, c.expected + 64u);
  }
}

// In a flow both ways, usrsctp would send a SACK of its own for nearly every packet that
// arrives; one for every second packet (and one at the end of each read) is what leaves.
TEST(Sctp, AcknowledgesEverySecondPacketInAFlowBothWays) {
  LinkOptions link;
  // Batching lets several packets arrive in one read, which the acknowledgement count depends on.
  link.batch = true;
  StackPair pair(link);
  size_t atClient = 0, atServer = 0;
  pair.client.handlers.message = [&](uint16_t, uint32_t, std::vector<uint8_t>&& d) {
    atClient += d.size();
  };
  pair.server.handlers.message = [&](uint16_t, uint32_t, std::vector<uint8_t>&& d) {
    atServer += d.size();
  };
  ASSERT_TRUE(pair.connect());
  // Baselines taken after connecting keep handshake traffic out of the counts.
  const auto smallBefore = pair.link().a().sentSmall() + pair.link().b().sentSmall();
  const auto allBefore = pair.link().a().sent() + pair.link().b().sent();
  constexpr size_t kMessages = 24, kMessage = 65536;
  for (size_t i = 0; i < kMessages; ++i) {
    ASSERT_FALSE(pair.client.sctp->send(0, 53, pattern(kMessage, uint8_t(i)), {}));
    ASSERT_FALSE(pair.server.sctp->send(1, 53, pattern(kMessage, uint8_t(i + 1)), {}));
  }
  ASSERT_TRUE(runUntil(pair.io, [&] {
    return atClient == kMessages * kMessage && atServer == kMessages * kMessage;
  }));
  const auto small = pair.link().a().sentSmall() + pair.link().b().sentSmall() - smallBefore;
  // Datagrams that are not small are taken as data packets.
  const auto data = pair.link().a().sent() + pair.link().b().sent() - allBefore - small;
  // At least 2 * 24 * 65536 / 1200 = 2621 data datagrams, which is what the payload needs at the
  // default packet size.
  EXPECT_GE(data, 2 * kMessages * kMessage / 1200);
  // Small datagrams may be at most six for every ten data ones; one acknowledgement per two
  // packets gives about five.
  EXPECT_LE(small * 10, data * 6) << small << " small datagrams beside " << data << " of data";
}

TEST(Sctp, StreamResetReachesThePeerAfterQueuedData) {
  StackPair pair;
  std::vector<Received> atServer;
  std::vector<uint16_t> serverIncoming, clientOutgoing;
  pair.server.handlers.message = [&](uint16_t s, uint32_t p, std::vector<uint8_t>&& d) {
    atServer.push_back({s, p, std::move(d)});
  };
  pair.server.handlers.incomingReset = [&](uint16_t s) { serverIncoming.push_back(s); };
  pair.client.handlers.outgoingReset = [&](uint16_t s) { clientOutgoing.push_back(s); };
  ASSERT_TRUE(pair.connect());
  // Four 100000-byte messages are queued on stream 4 before its reset is asked for.
  for (int i = 0; i < 4; ++i) ASSERT_FALSE(pair.client.sctp->send(4, 53, pattern(100000, 1), {}));
  pair.client.sctp->resetStream(4);
  ASSERT_TRUE(
      runUntil(pair.io, [&] { return !serverIncoming.empty() && !clientOutgoing.empty(); }));
  // The reset waits behind the queued data, so all four messages arrive before the peer hears of
  // it.
  EXPECT_EQ(atServer.size(), 4u) << "every message sent before the reset arrives";
  EXPECT_EQ(serverIncoming, std::vector<uint16_t>{4});
  EXPECT_EQ(clientOutgoing, std::vector<uint16_t>{4});
}

// A stream beyond the negotiated count cannot be reset: it is dropped rather than kept
// pending, and does not hold back a reset that can happen.
TEST(Sctp, ResetOfAStreamThatCannotExistIsDropped) {
  StackPair pair;
  // The server accepts 16 inbound streams, so the client's outbound streams are 0 to 15.
  pair.server.sctpOptions.inboundStreams = 16;
  std::vector<uint16_t> clientOutgoing;
  pair.client.handlers.outgoingReset = [&](uint16_t s) { clientOutgoing.push_back(s); };
  // Asked for before the association is up, they go in one request once it is.
  pair.client.created = [](const std::shared_ptr<SctpTransport>& sctp) {
    // Streams 16 and 2000 cannot exist under that count; only 4 can be reset.
    for (uint16_t stream : {16, 4, 2000}) sctp->resetStream(stream);
  };
  ASSERT_TRUE(pair.connect());
  ASSERT_EQ(pair.client.sctp->outboundStreams(), 16);
  ASSERT_EQ(pair.server.sctp->inboundStreams(), 16);
  ASSERT_TRUE(runUntil(pair.io, [&] { return !clientOutgoing.empty(); }));
  EXPECT_EQ(clientOutgoing, std::vector<uint16_t>{4});
  // Nothing is left waiting for a reset that could never happen.
  EXPECT_EQ(pair.client.sctp->pendingResets(), 0u);
}

// A handler that throws while messages leave must not stop the queue for good: the next
// send still goes.
TEST(Sctp, AThrowingSentHandlerLeavesTheQueueMoving) {
  StackPair pair;
  std::vector<Received> atServer;
  pair.server.handlers.message = [&](uint16_t s, uint32_t p, std::vector<uint8_t>&& d) {
    atServer.push_back({s, p, std::move(d)});
  };
  bool thrown = false;
  // The handler throws once, on the first send, and is quiet afterwards.
  pair.client.handlers.sent = [&](uint16_t, size_t) {
    if (!thrown) {
      thrown = true;
      throw std::bad_alloc();
    }
  };
  ASSERT_TRUE(pair.connect());
  // The exception leaves send itself.
  EXPECT_THROW((void)pair.client.sctp->send(0, 53, pattern(10, 1), {}), std::bad_alloc);
  ASSERT_FALSE(pair.client.sctp->send(0, 53, pattern(20, 2), {}));
  // Both messages reach the server, the one whose handler threw included, and the queue ends
  // empty.
  ASSERT_TRUE(runUntil(pair.io, [&] { return atServer.size() == 2; }));
  EXPECT_EQ(atServer[1].data, pattern(20, 2));
  EXPECT_EQ(pair.client.sctp->queuedBytes(), 0u);
}

TEST(Sctp, OversizedIncomingMessageIsDroppedAndItsStreamReset) {
  StackPair pair;
  // The server takes at most 1000 bytes in one message.
  pair.server.sctpOptions.maxReceiveMessageBytes = 1000;
  std::vector<Received> atServer;
  std::vector<uint16_t> clientIncoming;
  pair.server.handlers.message = [&](uint16_t s, uint32_t p, std::vector<uint8_t>&& d) {
    atServer.push_back({s, p, std::move(d)});
  };
  pair.client.handlers.incomingReset = [&](uint16_t s) { clientIncoming.push_back(s); };
  ASSERT_TRUE(pair.connect());
  // 5000 bytes on stream 6 exceeds the limit, while 1000 bytes on stream 8 is exactly at it and is
  // delivered.
  ASSERT_FALSE(pair.client.sctp->send(6, 53, pattern(5000, 1), {}));
  ASSERT_FALSE(pair.client.sctp->send(8, 51, pattern(1000, 2), {}));
  ASSERT_TRUE(runUntil(pair.io, [&] { return !clientIncoming.empty() && !atServer.empty(); }));
  ASSERT_EQ(atServer.size(), 1u);
  EXPECT_EQ(atServer[0].stream, 8);
  // Only the oversized message's stream is reset, and the client hears of it as an incoming reset.
  EXPECT_EQ(clientIncoming, std::vector<uint16_t>{6});
}

TEST(Sctp, AbortClosesThePeerAndRefusesSends) {
  StackPair pair;
  TransportState serverState = TransportState::kNew;
  base::Error serverError;
  pair.server.handlers.state = [&](TransportState s, const base::Error& e) {
    serverState = s;
    serverError = e;
  };
  ASSERT_TRUE(pair.connect());
  // close aborts the association, and a send afterwards returns an error.
  pair.client.sctp->close();
  EXPECT_TRUE(pair.client.sctp->send(0, 53, {1}, {}));
  ASSERT_TRUE(runUntil(pair.io, [&] { return serverState == TransportState::kClosed; }));
  // The server sees closed with this error text, and refuses sends of its own.
  EXPECT_EQ(serverError.text(), "SCTP association aborted");
  EXPECT_TRUE(pair.server.sctp->send(0, 53, {1}, {}));
}

}  // namespace
}  // namespace rtc::sctp

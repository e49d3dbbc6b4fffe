/*
 * Exercises data channels end to end over a pair of connected in-memory stacks. Each side has a
 * DataChannelManager that takes the stack's SCTP handlers and binds to the association once the
 * stack creates it. Channel callbacks run on one shared CallbackExecutor and land in a per-side
 * Log under its mutex. The test thread drives the network loop through runUntil and polls those
 * Logs. Tests cover DCEP encoding and parsing, delivery with buffered amounts, stream ids by DTLS
 * role, refusal of remote opens, size limits, the low threshold, back-pressure and closing.
 */
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <string>

#include "rtc/datachannel/data_channel_manager.h"
#include "rtc/datachannel/dcep.h"
#include "tests/rtc_stack/stack_pair.h"

namespace rtc {
namespace {

using testing::LinkOptions;
using testing::runUntil;
using testing::StackPair;

// Everything the callback executor reports, readable from the test thread.
struct Log {
  // Guards all three vectors: callbacks write them on the executor's thread while the test thread
  // reads through the helpers below.
  std::mutex mu;
  std::vector<std::string> events;
  // Payload and its text flag, in arrival order across every watched channel of this side.
  std::vector<std::pair<std::vector<uint8_t>, bool>> messages;
  // Channels the peer opened, in the order the manager reported them.
  std::vector<std::shared_ptr<DataChannel>> remote;

  void add(std::string e) {
    std::lock_guard l(mu);
    events.push_back(std::move(e));
  }
  bool has(const std::string& e) {
    std::lock_guard l(mu);
    return std::find(events.begin(), events.end(), e) != events.end();
  }
  size_t count(const std::string& e) {
    std::lock_guard l(mu);
    return std::count(events.begin(), events.end(), e);
  }
  size_t messageCount() {
    std::lock_guard l(mu);
    return messages.size();
  }
  std::shared_ptr<DataChannel> remoteChannel(size_t i) {
    std::lock_guard l(mu);
    // Null past the end, so a test can poll for the i-th remote channel before it exists.
    return i < remote.size() ? remote[i] : nullptr;
  }
};

// Tags each event with the label taken now, by value; the Log is captured by reference and must
// outlive the channel's callbacks.
void watch(const std::shared_ptr<DataChannel>& ch, Log& log) {
  const std::string name = ch->label();
  ch->onOpen([&log, name] { log.add("open " + name); });
  ch->onClose([&log, name] { log.add("close " + name); });
  ch->onBufferedAmountLow([&log, name] { log.add("low " + name); });
  ch->onMessage([&log](std::vector<uint8_t>&& d, bool text) {
    std::lock_guard l(log.mu);
    log.messages.emplace_back(std::move(d), text);
  });
}

// A stack pair with a DataChannel manager on each side, as a peer connection wires it.
struct ChannelPair {
  // The server takes the client's channels unless `serverRefuses`.
  explicit ChannelPair(LinkOptions link = {}, uint64_t maxMessageSize = 262144,
                       bool serverRefuses = false)
      : stacks(link) {
    // Side 0 is the client stack and side 1 the server; both are wired the same way.
    for (auto side : {0, 1}) {
      Log& log = side == 0 ? clientLog : serverLog;
      auto& mgr = side == 0 ? client : server;
      // Every channel the peer opens is watched on this side's Log and kept, so tests can reach it
      // through remoteChannel.
      DataChannelManager::RemoteChannelHandler onRemote = [&log](auto ch) {
        watch(ch, log);
        std::lock_guard l(log.mu);
        log.remote.push_back(ch);
      };
      // A null handler is how a side takes no remote channels; the refusal test relies on it.
      if (side == 1 && serverRefuses) onRemote = nullptr;
      // The manager shares the stacks' io context and the one executor that every channel of the
      // pair also uses.
      mgr = std::make_shared<DataChannelManager>(stacks.ioPtr, events, std::move(onRemote));
      auto& stack = side == 0 ? stacks.client : stacks.server;
      // The stack's SCTP events go to the manager, so this has to be set before connect.
      stack.handlers = mgr->handlers();
      // Binding waits until the stack has an association. Side 0 passes true, and the id test
      // shows that side takes even ids. maxMessageSize becomes each channel's maxMessageSize, as
      // the size test reads back.
      stack.created = [mgr, side, maxMessageSize](const auto& sctp) {
        mgr->bind(sctp, side == 0, maxMessageSize);
      };
    }
  }
  // Shuts the executor down before any member is destroyed, since queued callbacks write to the
  // Logs by reference.
  ~ChannelPair() { events->shutdown(); }

  // The channel is watched before the manager gets it, so its handlers are in place before the
  // manager can move it to open.
  std::shared_ptr<DataChannel> create(DataChannelManager& mgr, Log& log, std::string label,
                                      DataChannelInit init = {}) {
    auto ch =
        std::make_shared<DataChannel>(std::move(label), std::move(init), stacks.ioPtr, events);
    watch(ch, log);
    mgr.add(ch);
    return ch;
  }

  // Declared first, so it exists before the managers capture it and is destroyed after them.
  std::shared_ptr<CallbackExecutor> events = std::make_shared<CallbackExecutor>();
  StackPair stacks;
  Log clientLog, serverLog;
  std::shared_ptr<DataChannelManager> client, server;
};

// Deterministic bytes per seed, so each message can be checked after the echo. For example, seed 3
// gives 3 at i=0 and 3^13=14 at i=1; i*13 wraps as it is cut to a byte.
std::vector<uint8_t> pattern(size_t n, uint8_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(seed ^ (i * 13));
  return v;
}

TEST(Dcep, OpenRoundTripsAndMalformedControlIsRefused) {
  // Unordered, three retransmits and no lifetime, each read back through the parsed open's
  // accessors.
  auto open = dcep::makeOpen("quillop.p2p-http.v1", "proto", false, 3, std::nullopt);
  auto back = dcep::parse(dcep::encode(open));
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->open.has_value());
  EXPECT_EQ(back->open->label, "quillop.p2p-http.v1");
  EXPECT_EQ(back->open->protocol, "proto");
  EXPECT_FALSE(back->open->ordered());
  EXPECT_EQ(back->open->maxRetransmits(), 3);
  EXPECT_EQ(back->open->maxLifetimeMs(), std::nullopt);
  // The ack encodes to a message whose parsed type is kMessageAck.
  EXPECT_EQ(dcep::parse(dcep::encodeAck())->type, dcep::kMessageAck);

  const std::vector<std::vector<uint8_t>> bad = {
      {},
      {0x07},
      {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0},                  // short header
      {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 5, 0, 0, 'a', 'b'},  // label cut short
      {0x03, 0x00, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 2, 'p'},       // protocol cut short
      {0x03, 0x05, 0x01, 0x00, 0, 0, 0, 0, 0, 0, 0, 0},            // unknown type
  };
  // Each malformed message must be refused. The size in the failure message tells the cases apart.
  for (const auto& b : bad) EXPECT_FALSE(dcep::parse(b).ok()) << b.size();
}

TEST(DataChannels, MessagesOfEveryKindBothWaysWithExactBufferedAmount) {
  ChannelPair pair;
  // The fields are in order: ordered, maxRetransmits, maxPacketLifeTime, protocol; only the
  // protocol should reach the remote side here.
  auto ch =
      pair.create(*pair.client, pair.clientLog, "quillop.p2p-http.v1", {true, {}, {}, "json"});
  EXPECT_EQ(ch->readyState(), ReadyState::kConnecting);
  // send returns an error that reads true when set, so a send while connecting is refused.
  EXPECT_TRUE(ch->sendText("too early"));
  ASSERT_TRUE(pair.stacks.connect());
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] {
    return pair.clientLog.has("open quillop.p2p-http.v1") &&
           pair.serverLog.has("open quillop.p2p-http.v1");
  }));
  auto remote = pair.serverLog.remoteChannel(0);
  ASSERT_TRUE(remote);
  EXPECT_EQ(ch->id(), 0) << "the DTLS client takes even ids";
  EXPECT_EQ(remote->id(), 0);
  EXPECT_EQ(remote->protocol(), "json");
  EXPECT_EQ(remote->readyState(), ReadyState::kOpen);

  struct Msg {
    size_t size;
    bool binary;
  } const msgs[] = {{0, true},     {0, false},     {1, true},       {1024, false},
                    {65536, true}, {262144, true}, {262144, false}, {5, true}};
  uint64_t total = 0;
  for (size_t i = 0; i < std::size(msgs); ++i) {
    // A false result means no error: each message is taken and counted at once.
    ASSERT_FALSE(ch->send(pattern(msgs[i].size, uint8_t(i)), msgs[i].binary));
    total += msgs[i].size;
  }
  EXPECT_EQ(ch->bufferedAmount(), total) << "counted at once, before the network thread runs";
  // The answering side echoes everything back on the same channel.
  remote->onMessage(
      [echo = remote.get()](std::vector<uint8_t>&& d, bool text) { (void)echo->send(d, !text); });
  ASSERT_TRUE(
      runUntil(pair.stacks.io, [&] { return pair.clientLog.messageCount() == std::size(msgs); }));
  for (size_t i = 0; i < std::size(msgs); ++i) {
    // Echoes arrive in the order sent, with the client seeing text exactly where it sent
    // non-binary.
    EXPECT_EQ(pair.clientLog.messages[i].first, pattern(msgs[i].size, uint8_t(i))) << i;
    EXPECT_EQ(pair.clientLog.messages[i].second, !msgs[i].binary) << i;
  }
  // Once every echo is in, both sides have drained to zero.
  EXPECT_EQ(ch->bufferedAmount(), 0u);
  EXPECT_EQ(remote->bufferedAmount(), 0u);
}

TEST(DataChannels, IdsFollowTheDtlsRoleAndOptionsTravel) {
  ChannelPair pair;
  ASSERT_TRUE(pair.stacks.connect());
  // Unordered with two retransmits; s2 below is ordered with a 1500 lifetime and protocol "p".
  auto fromServer = pair.create(*pair.server, pair.serverLog, "s1", {false, 2, {}, ""});
  auto fromServer2 = pair.create(*pair.server, pair.serverLog, "s2", {true, {}, 1500, "p"});
  auto fromClient = pair.create(*pair.client, pair.clientLog, "c1");
  // remoteChannel(1) on the client means both server channels arrived. "open s2" in the client Log
  // is the client's own copy of s2 opening.
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] {
    return pair.clientLog.remoteChannel(1) && pair.serverLog.remoteChannel(0) &&
           pair.clientLog.has("open s2");
  }));
  // The server, the DTLS server, takes odd ids in order of creation, 1 then 3, while the client's
  // first channel takes 0.
  EXPECT_EQ(fromServer->id(), 1);
  EXPECT_EQ(fromServer2->id(), 3);
  EXPECT_EQ(fromClient->id(), 0);
  auto s1 = pair.clientLog.remoteChannel(0), s2 = pair.clientLog.remoteChannel(1);
  EXPECT_EQ(s1->label(), "s1");
  EXPECT_FALSE(s1->ordered());
  EXPECT_EQ(s1->maxRetransmits(), 2);
  EXPECT_EQ(s2->label(), "s2");
  EXPECT_TRUE(s2->ordered());
  EXPECT_EQ(s2->maxPacketLifeTime(), 1500);
  EXPECT_EQ(s2->protocol(), "p");
}

// What the remote opens is refused when this side takes no remote channels, or when its
// label or protocol is over the limit: the stream is reset, nothing of it is kept.
TEST(DataChannels, RemoteOpensAreRefusedByTheirStream) {
  // A name of exactly kMaxLabelBytes is taken; one byte more is refused.
  const std::string atLimit(dcep::kMaxLabelBytes, 'l');
  const std::string over(dcep::kMaxLabelBytes + 1, 'l');
  struct Case {
    const char* name;
    bool serverRefuses;
    std::string label;
    std::string protocol;
    bool refused;
  } cases[] = {
      {"taken", false, "a", "p", false},
      {"label at the limit", false, atLimit, std::string(dcep::kMaxProtocolBytes, 'p'), false},
      {"label over the limit", false, over, "", true},
      {"protocol over the limit", false, "a", std::string(dcep::kMaxProtocolBytes + 1, 'p'), true},
      {"remote channels refused", true, "a", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh pair per case, so a stream reset in one case cannot touch the next.
    ChannelPair pair({}, 262144, c.serverRefuses);
    std::vector<uint16_t> clientIncoming;
    // Replaces the client manager's incoming-reset handler with a recorder, so the test sees which
    // streams the server reset.
    pair.stacks.client.handlers.incomingReset = [&](uint16_t s) { clientIncoming.push_back(s); };
    ASSERT_TRUE(pair.stacks.connect());
    // Written by hand: this side's own channels never carry names over the limit.
    auto open = dcep::makeOpen(c.label, c.protocol, true, std::nullopt, std::nullopt);
    // A hand-made open on stream 0 followed by binary data. When refused, the server resets stream
    // 0 and the data is neither delivered nor kept.
    ASSERT_FALSE(pair.stacks.client.sctp->send(0, dcep::kPpidControl, dcep::encode(open), {}));
    ASSERT_FALSE(pair.stacks.client.sctp->send(0, dcep::kPpidBinary, {1, 2, 3}, {}));
    if (c.refused) {
      ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return !clientIncoming.empty(); }));
      EXPECT_EQ(clientIncoming, std::vector<uint16_t>{0});
      EXPECT_FALSE(pair.serverLog.remoteChannel(0));
      EXPECT_EQ(pair.serverLog.messageCount(), 0u);
    } else {
      ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.serverLog.messageCount() == 1; }));
      EXPECT_EQ(pair.serverLog.remoteChannel(0)->label(), c.label);
      EXPECT_EQ(pair.serverLog.remoteChannel(0)->protocol(), c.protocol);
      EXPECT_TRUE(clientIncoming.empty());
    }
  }
}

// A channel is one stream each way: ids stop where either direction's count ends, and a
// channel named over the limit does not open at all.
TEST(DataChannels, OwnChannelsNeedTheirStreamBothWaysAndShortNames) {
  ChannelPair pair;
  // The server accepts two inbound streams, so the client can send only on streams 0 and 1.
  pair.stacks.server.sctpOptions.inboundStreams = 2;
  ASSERT_TRUE(pair.stacks.connect());
  auto first = pair.create(*pair.server, pair.serverLog, "s1");
  auto second = pair.create(*pair.server, pair.serverLog, "s2");
  // A label one byte over the limit, so the client's own channel must close without ever opening.
  auto named =
      pair.create(*pair.client, pair.clientLog, std::string(dcep::kMaxLabelBytes + 1, 'x'));
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] {
    return pair.clientLog.remoteChannel(0) && pair.serverLog.has("close s2") &&
           named->readyState() == ReadyState::kClosed;
  }));
  // Id 1 fits under the two-stream limit. The server's second channel, id 3, has no stream from
  // the client and closes, as the checks below confirm.
  EXPECT_EQ(first->id(), 1);
  EXPECT_FALSE(pair.serverLog.has("open s2")) << "the client could not answer on stream 3";
  EXPECT_FALSE(pair.clientLog.remoteChannel(1));
  EXPECT_FALSE(pair.serverLog.remoteChannel(0));
}

TEST(DataChannels, MaxMessageSizeIsHonoured) {
  // A remote limit of 1000 bytes for every channel of the pair.
  ChannelPair pair({}, 1000);
  auto ch = pair.create(*pair.client, pair.clientLog, "c");
  ASSERT_TRUE(pair.stacks.connect());
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.clientLog.has("open c"); }));
  EXPECT_EQ(ch->maxMessageSize(), 1000u);
  // Exactly 1000 bytes is taken. 1001 is refused and not counted, so the buffered amount stays at
  // 1000 while the loop has not yet run.
  EXPECT_FALSE(ch->send(pattern(1000, 1)));
  auto err = ch->send(pattern(1001, 1));
  EXPECT_EQ(err.text(), "message is larger than the remote accepts");
  EXPECT_EQ(ch->bufferedAmount(), 1000u);
}

TEST(DataChannels, LowThresholdFiresOnceWhenTheBacklogDrains) {
  ChannelPair pair;
  auto ch = pair.create(*pair.client, pair.clientLog, "bulk");
  ASSERT_TRUE(pair.stacks.connect());
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.clientLog.has("open bulk"); }));
  // Set once the channel is open. The 16 sends below total 16 × 262144 = 4 MiB, far above the 512
  // KiB threshold.
  ch->setBufferedAmountLowThreshold(512 * 1024);
  for (int i = 0; i < 16; ++i) ASSERT_FALSE(ch->send(pattern(262144, uint8_t(i))));
  EXPECT_EQ(ch->bufferedAmount(), 16u * 262144);
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.serverLog.messageCount() == 16; }));
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.clientLog.has("low bulk"); }));
  // Draining passes the threshold once and goes on to zero, and the event fires only that once.
  EXPECT_EQ(pair.clientLog.count("low bulk"), 1u);
  EXPECT_EQ(ch->bufferedAmount(), 0u);
}

// While the application holds a message, the receiver keeps only a bounded backlog and
// SCTP's window stops the sender; once the application moves on, everything arrives.
TEST(DataChannels, ASlowReceiverHoldsTheSenderBack) {
  ChannelPair pair;
  auto ch = pair.create(*pair.client, pair.clientLog, "bulk");
  ASSERT_TRUE(pair.stacks.connect());
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] {
    return pair.clientLog.has("open bulk") && pair.serverLog.has("open bulk");
  }));
  auto remote = pair.serverLog.remoteChannel(0);
  ASSERT_TRUE(remote);
  // Shared with the handler, which may outlive a failed assertion here.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool released = false;
    std::vector<std::vector<uint8_t>> got;
  };
  auto gate = std::make_shared<Gate>();
  remote->onMessage([gate](std::vector<uint8_t>&& d, bool) {
    std::unique_lock lock(gate->mu);
    gate->cv.wait(lock, [&] { return gate->released; });
    gate->got.push_back(std::move(d));
  });
  auto release = [gate] {
    {
      std::lock_guard lock(gate->mu);
      gate->released = true;
    }
    gate->cv.notify_all();
  };
  // Declared after the pair, so it is destroyed first: the blocked handler is released before the
  // pair's destructor shuts the executor down, even when an assertion returns early.
  struct ReleaseOnExit {
    std::function<void()> fn;
    ~ReleaseOnExit() { fn(); }
  } releaseOnExit{release};

  // 64 × 256 KiB = 16 MiB offered at once.
  constexpr int kMessages = 64;
  constexpr uint64_t kSize = 262144;
  for (int i = 0; i < kMessages; ++i) ASSERT_FALSE(ch->send(pattern(kSize, uint8_t(i))));
  // The receiver may hold its budget, usrsctp's buffers on both sides and the message in
  // the application's hands: about 5 MiB of the 16. Without back-pressure all of it moves.
  const uint64_t heldBack = 8u << 20;
  // The result is left unchecked. This waits up to 3 s for the backlog to fall under 8 MiB, which
  // back-pressure should prevent; the check below then requires at least 8 MiB still buffered.
  runUntil(
      pair.stacks.io, [&] { return ch->bufferedAmount() < heldBack; }, std::chrono::seconds(3));
  EXPECT_GE(ch->bufferedAmount(), heldBack);

  release();
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] {
    std::lock_guard lock(gate->mu);
    return gate->got.size() == kMessages;
  }));
  std::lock_guard lock(gate->mu);
  // After release, all 64 messages arrive whole and in order.
  for (int i = 0; i < kMessages; ++i) EXPECT_EQ(gate->got[i], pattern(kSize, uint8_t(i))) << i;
  EXPECT_EQ(ch->bufferedAmount(), 0u);
}

TEST(DataChannels, ClosingOneChannelLeavesTheOthers) {
  // Closes from the channel's own side, then in a fresh pair from the remote side; each must close
  // both ends.
  for (bool closeFromClient : {true, false}) {
    ChannelPair pair;
    auto a = pair.create(*pair.client, pair.clientLog, "a");
    auto b = pair.create(*pair.client, pair.clientLog, "b");
    ASSERT_TRUE(pair.stacks.connect());
    ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.serverLog.has("open b"); }));
    auto remoteA = pair.serverLog.remoteChannel(0);
    // Sent before the close, and expected to arrive: the server's message count must reach 1.
    ASSERT_FALSE(a->sendText("last words"));
    if (closeFromClient) {
      a->close();
      // A local close goes through kClosing first, and sends are refused from then on.
      EXPECT_EQ(a->readyState(), ReadyState::kClosing);
      EXPECT_TRUE(a->sendText("after close"));
    } else {
      remoteA->close();
    }
    ASSERT_TRUE(runUntil(pair.stacks.io, [&] {
      return pair.clientLog.has("close a") && pair.serverLog.has("close a");
    }));
    EXPECT_EQ(a->readyState(), ReadyState::kClosed);
    EXPECT_EQ(remoteA->readyState(), ReadyState::kClosed);
    EXPECT_EQ(pair.serverLog.messageCount(), 1u) << "data sent before close still arrives";
    // The close is reported once on the closing side, though both ends of the stream go down.
    EXPECT_EQ(pair.clientLog.count("close a"), 1u);
    // The other channel keeps working: its message is the server's second.
    ASSERT_FALSE(b->sendText("still here"));
    ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.serverLog.messageCount() == 2; }));
    EXPECT_FALSE(pair.clientLog.has("close b"));
  }
}

TEST(DataChannels, AbortedAssociationClosesEveryChannel) {
  ChannelPair pair;
  auto a = pair.create(*pair.client, pair.clientLog, "a");
  auto b = pair.create(*pair.client, pair.clientLog, "b");
  ASSERT_TRUE(pair.stacks.connect());
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.serverLog.has("open b"); }));
  // The client's association is closed first, then its manager is told to close every channel, so
  // both sides see each channel close.
  pair.stacks.client.sctp->close();
  pair.client->closeAll();
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] {
    return pair.serverLog.has("close a") && pair.serverLog.has("close b") &&
           pair.clientLog.has("close a") && pair.clientLog.has("close b");
  }));
  EXPECT_EQ(pair.serverLog.remoteChannel(0)->readyState(), ReadyState::kClosed);
  // A send on a channel of the closed association is refused.
  EXPECT_TRUE(a->sendText("gone"));
  // A channel made after the end closes at once, without opening.
  auto late = pair.create(*pair.client, pair.clientLog, "late");
  ASSERT_TRUE(runUntil(pair.stacks.io, [&] { return pair.clientLog.has("close late"); }));
  EXPECT_FALSE(pair.clientLog.has("open late"));
}

}  // namespace
}  // namespace rtc

// Raw DataChannel throughput inside one process: DTLS+SCTP over an in-memory link (the
// stack alone), and two peer connections over loopback UDP (with ICE). Prints MiB/s.
// QC_BENCH_HANDSHAKES=N times N handshakes and stops there (for profiling them).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "rtc/datachannel/data_channel_manager.h"
#include "tests/rtc_stack/pc_harness.h"
#include "tests/rtc_stack/stack_pair.h"

namespace {

using Clock = std::chrono::steady_clock;
// 64 MiB per measurement in 64 KiB messages is 1024 sends; the send loop stops refilling once 1
// MiB, sixteen messages, is buffered.
constexpr uint64_t kTotal = 64u << 20;
constexpr size_t kMessage = 65536;
constexpr uint64_t kQueue = 1u << 20;

// Example: 64 MiB delivered in 0.5 s gives 64 / 0.5 = 128 MiB/s.
double mibPerSecond(uint64_t bytes, Clock::duration d) {
  return bytes / (1024.0 * 1024.0) / std::chrono::duration<double>(d).count();
}

// Sends kTotal bytes on `ch`, keeping at most kQueue buffered; `received` counts arrivals.
template <class Drive>
Clock::duration transfer(rtc::DataChannel& ch, std::atomic<uint64_t>& received, Drive drive) {
  std::vector<uint8_t> msg(kMessage, 0x5a);
  uint64_t sent = 0;
  auto start = Clock::now();
  // The loop ends when the receiver has counted all kTotal bytes, not when the sender has queued
  // them, so the time covers delivery.
  while (received.load() < kTotal) {
    while (sent < kTotal && ch.bufferedAmount() < kQueue) {
      // A truthy send result ends this round of filling without counting the message; the same
      // buffer is tried again after drive.
      if (ch.send(msg)) break;
      sent += msg.size();
    }
    // drive runs every iteration, even when nothing was queued, so the receiving side keeps making
    // progress while the buffer is full.
    drive();
  }
  return Clock::now() - start;
}

void overMemoryLink() {
  using namespace rtc;
  auto events = std::make_shared<CallbackExecutor>();
  rtc::testing::StackPair stacks;
  std::atomic<uint64_t> received{0};
  // The server-side manager attaches a byte counter to every channel the client opens.
  auto client = std::make_shared<DataChannelManager>(stacks.ioPtr, events, nullptr);
  auto server = std::make_shared<DataChannelManager>(
      stacks.ioPtr, events, [&received](std::shared_ptr<DataChannel> ch) {
        ch->onMessage([&received](std::vector<uint8_t>&& d, bool) { received += d.size(); });
      });
  stacks.client.handlers = client->handlers();
  stacks.server.handlers = server->handlers();
  // Each side's manager is bound once its association is created; the client passes true, the
  // server false.
  stacks.client.created = [client](const auto& s) { client->bind(s, true, 262144); };
  stacks.server.created = [server](const auto& s) { server->bind(s, false, 262144); };
  auto ch = std::make_shared<DataChannel>("bench", DataChannelInit{}, stacks.ioPtr, events);
  client->add(ch);
  if (!stacks.connect() ||
      !rtc::testing::runUntil(stacks.io, [&] { return ch->readyState() == ReadyState::kOpen; })) {
    std::printf("memory link: did not connect\n");
    return;
  }
  // The work guard stops run_for from returning early when no handlers are pending, and restart
  // clears the stopped state left by earlier runs, without which run_for would return at once.
  auto work = boost::asio::make_work_guard(stacks.io);
  stacks.io.restart();
  auto d = transfer(*ch, received, [&] { stacks.io.run_for(std::chrono::milliseconds(1)); });
  std::printf("datachannel over memory link (DTLS+SCTP, one thread): %.1f MiB/s\n",
              mibPerSecond(kTotal, d));
  events->shutdown();
}

// Here progress happens outside this loop, so drive only sleeps 200 µs between fills, and the
// counter is atomic because the message callback updates it.
void overLoopbackPeers() {
  using namespace rtc;
  rtc::testing::PeerPair pair;
  std::atomic<uint64_t> received{0};
  pair.answerer.pc->onDataChannel([&received](std::shared_ptr<DataChannel> ch) {
    ch->onMessage([&received](std::vector<uint8_t>&& d, bool) { received += d.size(); });
  });
  auto ch = pair.offerer.pc->createDataChannel("bench");
  pair.negotiate();
  if (!ch.ok() ||
      !rtc::testing::waitUntil([&] { return (*ch)->readyState() == ReadyState::kOpen; })) {
    std::printf("loopback peers: did not connect\n");
    return;
  }
  auto d =
      transfer(**ch, received, [] { std::this_thread::sleep_for(std::chrono::microseconds(200)); });
  std::printf("datachannel between peer connections over loopback UDP: %.1f MiB/s\n",
              mibPerSecond(kTotal, d));
}

// Handshakes (DTLS, then SCTP) over the in-memory link: the CPU cost of connecting.
void handshakes(int rounds) {
  // Each round builds a fresh StackPair; DTLS time runs from the start until both ends are
  // connected, SCTP time from then until both associations exist and are connected.
  Clock::duration dtls{}, sctp{};
  for (int i = 0; i < rounds; ++i) {
    rtc::testing::StackPair stacks;
    stacks.start();
    auto begin = Clock::now();
    rtc::testing::runUntil(stacks.io, [&] {
      return stacks.client.dtls->state() == rtc::TransportState::kConnected &&
             stacks.server.dtls->state() == rtc::TransportState::kConnected;
    });
    auto mid = Clock::now();
    rtc::testing::runUntil(stacks.io, [&] {
      return stacks.client.sctp && stacks.server.sctp &&
             stacks.client.sctp->state() == rtc::TransportState::kConnected &&
             stacks.server.sctp->state() == rtc::TransportState::kConnected;
    });
    dtls += mid - begin;
    sctp += Clock::now() - mid;
  }
  // Totals are averaged per round: 50 rounds adding up to 100 ms of DTLS print 2.00 ms.
  auto ms = [rounds](Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count() / rounds;
  };
  std::printf("handshakes over memory link (both ends, one thread): DTLS %.2f ms, SCTP %.2f ms\n",
              ms(dtls), ms(sctp));
}

}  // namespace

int main() {
  // When the variable is set, only that many handshake rounds run and the program exits; otherwise
  // 50 rounds are timed before the throughput tests.
  const char* only = std::getenv("QC_BENCH_HANDSHAKES");
  handshakes(only != nullptr ? std::atoi(only) : 50);
  if (only != nullptr) return 0;
  std::printf("%llu MiB in %zu KiB messages, one way\n",
              static_cast<unsigned long long>(kTotal >> 20), kMessage / 1024);
  overMemoryLink();
  overLoopbackPeers();
  return 0;
}

#include "rtc/sctp/usrsctp_runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace rtc::sctp::usrsctp {
namespace {

struct Sink final : UsrsctpEndpoint {
  void sendPacket(std::span<const uint8_t>) override {}
  void service() override {}
};

// A packet from usrsctp's timer thread races the association's teardown: once remove() has
// returned, the io_context may go, and the packet must not be posted to it any more. A
// large packet makes the copy before the post take a long while.
TEST(UsrsctpRuntime, APacketRacingTheTeardownNeverReachesAGoneIoContext) {
  auto sink = std::make_shared<Sink>();
  std::vector<uint8_t> packet(64 << 20);
  for (int round = 0; round < 3; ++round) {
    auto io = std::make_unique<boost::asio::io_context>();
    const uintptr_t id = add(*io, sink);
    std::atomic<bool> entering{false};
    std::thread timer([&] {
      entering = true;
      onPacket(reinterpret_cast<void*>(id), packet.data(), packet.size(), 0, 0);
      onUpcall(nullptr, reinterpret_cast<void*>(id), 0);
    });
    while (!entering) std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
    remove(id);
    io.reset();
    timer.join();
  }
}

}  // namespace
}  // namespace rtc::sctp::usrsctp

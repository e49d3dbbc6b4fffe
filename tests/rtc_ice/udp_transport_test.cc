// Bursts over loopback sockets: whatever the batching and offload do underneath, each
// datagram arrives whole, alone and in order.
#include <gtest/gtest.h>

#include <vector>

#include "rtc/ice/udp_transport.h"
#include "tests/rtc_stack/run_until.h"

namespace rtc::ice {
namespace {

using Datagram = std::vector<uint8_t>;

// Each byte depends on both the datagram index and its offset, wrapping mod 256, so equal-sized
// datagrams differ and any merge, split or reorder shows up. Index 1, size 3 gives 31, 32, 33.
Datagram pattern(size_t index, size_t size) {
  Datagram d(size);
  for (size_t i = 0; i < size; ++i) d[i] = static_cast<uint8_t>(index * 31 + i);
  return d;
}

struct Endpoint {
  std::shared_ptr<UdpTransport> udp;
  std::vector<Datagram> got;
};

class UdpTransportTest : public ::testing::TestWithParam<bool> {
 protected:
  // Port 0 lets the system choose a free loopback port. The test parameter goes in as the third
  // argument, and the suite names it Offload or Plain.
  Endpoint open() {
    auto t = UdpTransport::open(io_, {asio::ip::make_address("127.0.0.1"), 0}, GetParam());
    EXPECT_TRUE(t.ok());
    Endpoint e{*t, {}};
    return e;
  }
  void listen(Endpoint& e) {
    // The handler captures e by reference, so the Endpoint must stay alive and in place while the
    // transport can still call it.
    e.udp->start([&e](const TransportAddress&, std::span<const uint8_t> d) {
      e.got.emplace_back(d.begin(), d.end());
    });
  }
  bool receive(Endpoint& e, size_t count) {
    // Runs the io_context until count datagrams have arrived, and returns runUntil's result.
    return rtc::testing::runUntil(io_, [&] { return e.got.size() >= count; });
  }

  asio::io_context io_;
};

TEST_P(UdpTransportTest, BurstsArriveAsSentDatagrams) {
  const std::vector<size_t> full(40, 1200);
  std::vector<size_t> shortTail(10, 1200);
  shortTail.push_back(300);
  shortTail.insert(shortTail.end(), 5, 1200);
  struct Case {
    const char* name;
    std::vector<size_t> sizes;
  } cases[] = {
      {"one run of equal datagrams", full},
      {"a shorter datagram ends a run, the next starts another", shortTail},
      {"growing and shrinking sizes", {100, 200, 1200, 1200, 50, 1, 1200}},
      {"a largest datagram among small ones", {1200, 65000, 1200, 1200}},
      {"more than one batch holds", std::vector<size_t>(150, 1000)},
      {"more than one segmented send holds", std::vector<size_t>(60, 1232)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // New sockets for each case, so nothing left over from an earlier case can mix into this one's
    // result.
    Endpoint a = open(), b = open();
    listen(b);
    std::vector<Datagram> sent;
    for (size_t i = 0; i < c.sizes.size(); ++i) {
      sent.push_back(pattern(i, c.sizes[i]));
      a.udp->sendTo(b.udp->local(), sent.back());
    }
    ASSERT_TRUE(receive(b, sent.size()));
    EXPECT_EQ(b.got, sent);
    a.udp->close();
    b.udp->close();
  }
}

TEST_P(UdpTransportTest, InterleavedDestinationsEachGetTheirOwn) {
  Endpoint a = open(), b = open(), c = open();
  listen(b);
  listen(c);
  std::vector<Datagram> toB, toC;
  for (size_t i = 0; i < 20; ++i) {
    // Runs to one address, then a switch: grouping must not carry datagrams across.
    auto& list = (i / 3) % 2 == 0 ? toB : toC;
    const auto& to = (i / 3) % 2 == 0 ? b : c;
    list.push_back(pattern(i, 1200));
    a.udp->sendTo(to.udp->local(), list.back());
  }
  ASSERT_TRUE(receive(b, toB.size()));
  ASSERT_TRUE(receive(c, toC.size()));
  EXPECT_EQ(b.got, toB);
  EXPECT_EQ(c.got, toC);
}

TEST_P(UdpTransportTest, AnUnsendableDatagramDoesNotTakeTheOthersDown) {
  Endpoint a = open(), b = open();
  listen(b);
  // Sent between two good datagrams, so a failure on the middle one must not drop its neighbours.
  const TransportAddress v6{asio::ip::make_address("::1"), 9};  // not on an IPv4 socket
  a.udp->sendTo(b.udp->local(), pattern(0, 1200));
  a.udp->sendTo(v6, pattern(1, 1200));
  a.udp->sendTo(b.udp->local(), pattern(2, 1200));
  ASSERT_TRUE(receive(b, 2));
  EXPECT_EQ(b.got, (std::vector<Datagram>{pattern(0, 1200), pattern(2, 1200)}));
}

TEST_P(UdpTransportTest, CloseSendsWhatWasQueued) {
  Endpoint a = open(), b = open();
  listen(b);
  a.udp->sendTo(b.udp->local(), pattern(7, 500));
  // The datagram queued before close must still go out; the one sent after close must not.
  a.udp->close();  // before the network thread had a turn
  a.udp->sendTo(b.udp->local(), pattern(8, 500));
  ASSERT_TRUE(receive(b, 1));
  // The predicate never holds, so this just runs the loop for 50 ms to let any late datagram
  // arrive before the final check.
  rtc::testing::runUntil(
      io_, [] { return false; }, std::chrono::milliseconds(50));
  EXPECT_EQ(b.got, std::vector<Datagram>{pattern(7, 500)});
}

INSTANTIATE_TEST_SUITE_P(Offload, UdpTransportTest, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "Offload" : "Plain"; });

}  // namespace
}  // namespace rtc::ice

// Closing a connection to a TURN server over TCP: what was written before the close reaches
// the server, even while the server keeps sending and is slow to read.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "rtc/ice/stream_transport.h"
#include "tests/rtc_stack/run_until.h"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;

// A server on loopback with a small receive buffer, so that the client's writes wait in
// the client's send queue until the server reads.
class SlowReader {
 public:
  SlowReader() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    const int small = 4096;
    ::setsockopt(listener_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listener_, 1);
    socklen_t len = sizeof a;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SlowReader() {
    hangUp();
    ::close(listener_);
  }

  uint16_t port() const { return port_; }

  // Accepts, then sends small ChannelData frames without pause from another thread.
  void acceptAndChatter() {
    conn_ = ::accept(listener_, nullptr, nullptr);
    chatter_ = std::thread([this] {
      const uint8_t frame[] = {0x40, 0x00, 0x00, 0x04, 1, 2, 3, 4};
      while (!stop_) {
        if (::send(conn_, frame, sizeof frame, MSG_NOSIGNAL) < 0) break;
        std::this_thread::sleep_for(100us);
      }
    });
  }

  void hangUp() {
    if (chatter_.joinable()) {
      stop_ = true;
      chatter_.join();
    }
    if (conn_ >= 0) ::close(conn_);
    conn_ = -1;
  }

  // Reads until the end of the stream; false when the stream ended in a reset.
  bool readAll(size_t& total) {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      const ssize_t n = ::recv(conn_, buf.data(), buf.size(), 0);
      if (n == 0) return true;
      if (n < 0) return false;
      total += static_cast<size_t>(n);
    }
  }

 private:
  int listener_ = -1;
  int conn_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread chatter_;
};

TEST(StreamTransport, WritesBeforeTheCloseReachAServerThatKeepsSending) {
  SlowReader server;
  asio::io_context io;
  auto stream = StreamTransport::create(io, {asio::ip::make_address("127.0.0.1"), server.port()},
                                        nullptr, "");
  bool connected = false;
  stream->connect({[&](base::Error e) { connected = !e; }, {}, {}}, 5s);
  std::thread accepting([&] { server.acceptAndChatter(); });
  ASSERT_TRUE(rtc::testing::runUntil(io, [&] { return connected; }));
  accepting.join();

  // ChannelData frames of 1 KiB: far more than the server's receive buffer holds.
  constexpr size_t kFrames = 64, kFrameBytes = 1024;
  std::vector<uint8_t> frame(kFrameBytes, 0x5a);
  frame[0] = 0x40;
  frame[2] = (kFrameBytes - 4) >> 8;
  frame[3] = (kFrameBytes - 4) & 0xff;
  for (size_t i = 0; i < kFrames; ++i) stream->write(frame);
  stream->closeAfterFlush();
  // The client works through the close before the server reads a byte.
  std::thread client([&] { io.run(); });
  std::this_thread::sleep_for(200ms);

  size_t total = 0;
  EXPECT_TRUE(server.readAll(total)) << "the stream ended in a reset";
  EXPECT_EQ(total, kFrames * kFrameBytes);
  server.hangUp();
  client.join();
}

}  // namespace
}  // namespace rtc::ice

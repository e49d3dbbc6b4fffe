// A UDP socket on the agent's network thread: a receive loop and non-blocking sends.
// Datagrams are read in batches (recvmmsg) and sends made during one turn of the network
// thread leave together at its end (sendmmsg); runs of equal-sized datagrams to one
// address go as one segmented send (UDP GSO) and arrive coalesced (UDP GRO) where the
// kernel offers it. Callers still see single datagrams either way.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "rtc/ice/types.h"

namespace rtc::ice {

class UdpTransport : public std::enable_shared_from_this<UdpTransport> {
 public:
  using Receive = std::function<void(const TransportAddress& from, std::span<const uint8_t>)>;

  // Binds to `local` (port 0 picks one). Without `offload`, no segmented sends or
  // coalesced receives are asked of the kernel.
  static base::Result<std::shared_ptr<UdpTransport>> open(asio::io_context& io,
                                                          const TransportAddress& local,
                                                          bool offload = true);

  TransportAddress local() const { return local_; }
  void start(Receive onReceive);
  // Queues the datagram for the end of the current turn; it is dropped when it cannot go
  // out then at once. Network thread only.
  void sendTo(const TransportAddress& to, std::span<const uint8_t> bytes) { sendTo(to, {}, bytes); }
  // The same for one datagram made of `header` and then `body`.
  void sendTo(const TransportAddress& to, std::span<const uint8_t> header,
              std::span<const uint8_t> body);
  // Sends what is queued now.
  void flush();
  // Sends what is queued, then closes.
  void close();

 private:
  struct Outgoing {
    sockaddr_storage to;
    socklen_t toLen;
    size_t offset;
    size_t size;
  };

  explicit UdpTransport(asio::io_context& io) : socket_(io) {}
  void readNext();
  void readReady();
  void deliverBatch(int count);
  void sendGroups(size_t first);

  asio::ip::udp::socket socket_;
  TransportAddress local_;
  Receive onReceive_;
  bool gso_ = false;

  // Receive slots, each large enough for the largest (or a coalesced) datagram; pages
  // become resident only as datagrams fill them.
  std::unique_ptr<uint8_t[]> slots_;
  std::unique_ptr<mmsghdr[]> recvHeaders_;
  std::unique_ptr<iovec[]> recvVectors_;
  std::unique_ptr<sockaddr_storage[]> recvFrom_;
  std::unique_ptr<std::array<uint8_t, 64>[]> recvControl_;

  // Datagrams queued this turn, back to back in one buffer.
  std::vector<uint8_t> pending_;
  std::vector<Outgoing> queued_;
  bool flushPosted_ = false;
};

}  // namespace rtc::ice

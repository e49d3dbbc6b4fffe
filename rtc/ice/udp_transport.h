// A UDP socket on the agent's network thread: a receive loop and non-blocking sends.
#pragma once

#include <array>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>

#include "base/result.h"
#include "rtc/ice/types.h"

namespace rtc::ice {

class UdpTransport : public std::enable_shared_from_this<UdpTransport> {
 public:
  using Receive = std::function<void(const TransportAddress& from, std::span<const uint8_t>)>;

  // Binds to `local` (port 0 picks one).
  static base::Result<std::shared_ptr<UdpTransport>> open(asio::io_context& io,
                                                          const TransportAddress& local);

  TransportAddress local() const { return local_; }
  void start(Receive onReceive);
  // Drops the datagram when it cannot go out at once.
  void sendTo(const TransportAddress& to, std::span<const uint8_t> bytes);
  void close();

 private:
  explicit UdpTransport(asio::io_context& io) : socket_(io) {}
  void readNext();
  void readReady();

  asio::ip::udp::socket socket_;
  TransportAddress local_;
  Receive onReceive_;
  asio::ip::udp::endpoint from_;
  std::array<uint8_t, 65536> buffer_;
};

}  // namespace rtc::ice

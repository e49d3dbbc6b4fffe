#include "rtc/ice/udp_transport.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace rtc::ice {
namespace {
// A data burst can outrun the reader for a moment: a deep kernel buffer holds it instead
// of dropping datagrams (which SCTP would then have to retransmit).
constexpr int kReceiveBufferBytes = 4 << 20;
constexpr int kSendBufferBytes = 1 << 20;
// Datagrams read per wake-up before other work gets a turn.
constexpr int kReadBatch = 64;
}  // namespace

base::Result<std::shared_ptr<UdpTransport>> UdpTransport::open(asio::io_context& io,
                                                               const TransportAddress& local) {
  std::shared_ptr<UdpTransport> t(new UdpTransport(io));
  boost::system::error_code ec;
  asio::ip::udp::endpoint ep(local.ip, local.port);
  t->socket_.open(ep.protocol(), ec);
  if (!ec && local.ip.is_v6()) t->socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) t->socket_.bind(ep, ec);
  if (!ec) t->socket_.non_blocking(true, ec);
  if (!ec) {
    boost::system::error_code ignored;  // the kernel caps these; smaller still works
    t->socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
    t->socket_.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
  }
  if (ec) return base::Error::make("cannot open UDP socket: " + ec.message());
  auto bound = t->socket_.local_endpoint(ec);
  if (ec) return base::Error::make("cannot open UDP socket: " + ec.message());
  t->local_ = {bound.address(), bound.port()};
  return t;
}

void UdpTransport::start(Receive onReceive) {
  onReceive_ = std::move(onReceive);
  readNext();
}

void UdpTransport::readNext() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
                       self->readReady();
                       if (self->socket_.is_open()) self->readNext();
                     });
}

void UdpTransport::readReady() {
  for (int i = 0; i < kReadBatch && socket_.is_open(); ++i) {
    boost::system::error_code ec;
    size_t n = socket_.receive_from(asio::buffer(buffer_), from_, 0, ec);
    if (ec == asio::error::would_block || ec == asio::error::try_again) return;
    // Other errors (an ICMP unreachable for an earlier send) leave the socket usable.
    if (ec || !onReceive_) continue;
    onReceive_({from_.address(), from_.port()}, std::span<const uint8_t>(buffer_.data(), n));
  }
}

void UdpTransport::sendTo(const TransportAddress& to, std::span<const uint8_t> bytes) {
  if (!socket_.is_open()) return;
  boost::system::error_code ec;
  socket_.send_to(asio::buffer(bytes.data(), bytes.size()), asio::ip::udp::endpoint(to.ip, to.port),
                  0, ec);
}

void UdpTransport::close() {
  boost::system::error_code ec;
  // The receive handler may be running: it sees the socket closed and stops.
  socket_.close(ec);
}

}  // namespace rtc::ice

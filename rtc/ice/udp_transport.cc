#include "rtc/ice/udp_transport.h"

#include <boost/asio/buffer.hpp>
#include <boost/asio/ip/v6_only.hpp>

namespace rtc::ice {

base::Result<std::shared_ptr<UdpTransport>> UdpTransport::open(asio::io_context& io,
                                                               const TransportAddress& local) {
  std::shared_ptr<UdpTransport> t(new UdpTransport(io));
  boost::system::error_code ec;
  asio::ip::udp::endpoint ep(local.ip, local.port);
  t->socket_.open(ep.protocol(), ec);
  if (!ec && local.ip.is_v6()) t->socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) t->socket_.bind(ep, ec);
  if (!ec) t->socket_.non_blocking(true, ec);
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
  socket_.async_receive_from(
      asio::buffer(buffer_), from_,
      [self = shared_from_this()](const boost::system::error_code& ec, size_t n) {
        if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
        // Other errors (an ICMP unreachable for an earlier send) leave the socket usable.
        if (!ec && self->onReceive_) {
          self->onReceive_({self->from_.address(), self->from_.port()},
                           std::span<const uint8_t>(self->buffer_.data(), n));
        }
        if (self->socket_.is_open()) self->readNext();
      });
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

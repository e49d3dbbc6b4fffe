// The gateway: a TLS WebSocket server that checks each upgrade against the minted streams,
// then relays the signaling of that stream to a device session of its own. Everything runs
// on one io_context thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/result.h"
#include "tools/quillop-device-sim/device.h"
#include "tools/quillop-device-sim/event_log.h"
#include "tools/quillop-device-sim/streams.h"

namespace devsim {

class Gateway {
 public:
  Gateway(boost::asio::io_context& io, boost::asio::ssl::context& tls, StreamTable& streams,
          EventLog& log, DeviceSettings device, std::string gatewayHost);
  // Binds and starts accepting.
  base::Error listen(const std::string& address, uint16_t port);

 private:
  void accept();

  boost::asio::io_context& io_;
  boost::asio::ssl::context& tls_;
  StreamTable& streams_;
  EventLog& log_;
  const DeviceSettings device_;
  const std::string gatewayHost_;
  boost::asio::ip::tcp::acceptor acceptor_;
};

}  // namespace devsim

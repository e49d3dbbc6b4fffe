// The gateway over TCP: directly, or through an http:// proxy's tunnel.
#include "signaling/link_connection.h"

namespace signaling::detail {

std::shared_ptr<Link> makeDirectLink(boost::asio::io_context& ioc, DialPlan plan) {
  return std::make_shared<connection::Connection<boost::asio::ip::tcp::socket>>(ioc,
                                                                                std::move(plan));
}

}  // namespace signaling::detail

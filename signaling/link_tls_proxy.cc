// The gateway through a tunnel inside TLS to an https:// proxy.
#include "signaling/link_connection.h"

namespace signaling::detail {

std::shared_ptr<Link> makeTlsProxyLink(boost::asio::io_context& ioc, DialPlan plan) {
  using TlsToProxy = boost::asio::ssl::stream<boost::asio::ip::tcp::socket>;
  return std::make_shared<connection::Connection<TlsToProxy>>(ioc, std::move(plan));
}

}  // namespace signaling::detail

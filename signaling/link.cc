/*
 * Chooses the connection that makeLink uses to reach the gateway, based on the dial plan.
 */
#include "signaling/link.h"

namespace signaling::detail {

std::shared_ptr<Link> makeDirectLink(boost::asio::io_context& ioc, DialPlan plan);
std::shared_ptr<Link> makeTlsProxyLink(boost::asio::io_context& ioc, DialPlan plan);

std::shared_ptr<Link> makeLink(boost::asio::io_context& ioc, DialPlan plan) {
  // Only a proxy reached over TLS needs the TLS-wrapped tunnel; no proxy or a plain proxy both
  // take the plain-socket connection.
  if (plan.proxy && plan.proxy->tls) return makeTlsProxyLink(ioc, std::move(plan));
  return makeDirectLink(ioc, std::move(plan));
}

}  // namespace signaling::detail

#include "p2pcore/client.h"
#include "p2pcore/errors.h"
#include "p2pcore/policy/ice_config.h"
#include "p2pcore/policy/ticket_validation.h"

namespace p2pcore {

// Establishment builds on the peer connection and the signaling channel. Until those exist it
// runs the checks that precede them and then reports that no session can be made.
base::Result<SessionPtr> Client::dial(const base::ContextPtr& ctx, const SessionRequest& request,
                                      const SessionTicket& ticket) {
  if (base::Error e = validateTicket(request, ticket, config_, clock_)) return e;
  auto rtc = rtcConfiguration(ticket);
  if (!rtc.ok()) return rtc.error();
  return makeError(kSdkSignalingFailed, "peer connection is unavailable");
}

}  // namespace p2pcore

/*
 * Builds a session from its ticket and parts, and routes its endings into shutdown: the client's
 * close, the end of signaling reading, and tunnel failures.
 */
#include "p2pcore/session/session.h"

#include <utility>

#include "p2pcore/errors.h"

namespace p2pcore {

// The tunnel's failures end the session as failed without a close frame.
Session::Session(const SessionTicket& ticket, Config config, std::shared_ptr<PeerConnection> peer,
                 std::shared_ptr<SignalingSocket> socket)
    : config_(std::move(config)),
      peer_(std::move(peer)),
      root_(base::Context::withCancel(base::Context::background())),
      state_(ticket, config_.profile, config_.logger, config_.eventBuffer),
      signaling_(std::move(socket), peer_, state_, ticket.dataPathPolicy, ticket.protocolVersion),
      tunnel_(config_, state_, root_.first,
              [this](const base::Error& err) { shutdown(err, ConnectionState::kFailed, false); }) {}

base::Error Session::close() {
  shutdown(makeError(kSdkConnectionClosed, "closed by client"), ConnectionState::kClosed, true);
  return {};
}

// When reading ends with a result, the reader's error and state become the session's final ones.
void Session::readSignals() {
  std::optional<SignalingChannel::Ending> ending = signaling_.readUntilEnd(root_.first);
  if (ending) shutdown(ending->err, ending->state, false);
}

}  // namespace p2pcore

#include "p2pcore/session.h"

#include <algorithm>
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/path.h"

namespace p2pcore {
namespace {

size_t eventCapacity(int64_t configured) {
  return static_cast<size_t>(std::max<int64_t>(configured, 0));
}

bool terminalState(const ConnectionState& s) {
  return s == ConnectionState::CLOSED || s == ConnectionState::FAILED;
}

// The code of the first core error in the chain; a chain without one, or with an empty code,
// still records that the session is unusable.
std::string lastErrorCode(const base::Error& err) {
  const Error* e = err.as<Error>();
  if (e == nullptr || e->Code.empty()) return std::string(SDK_CONNECTION_CLOSED);
  return e->Code;
}

}  // namespace

Session::Session(const SessionTicket& ticket, Config config, std::shared_ptr<PeerConnection> peer,
                 std::shared_ptr<SignalingSocket> socket)
    : config(std::move(config)),
      deviceID(ticket.DeviceID),
      applicationID(ticket.ApplicationID),
      sessionID(ticket.SessionID),
      streamID(ticket.StreamID),
      dataPathPolicy(ticket.DataPathPolicy),
      protocolVersion(ticket.ProtocolVersion),
      peer(std::move(peer)),
      socket(std::move(socket)),
      events(eventCapacity(this->config.EventBuffer)) {
  // A root of its own: the session outlives the connect call that made it.
  std::tie(ctx, cancel) = base::Context::withCancel(base::Context::background());
  state.DeviceID = ticket.DeviceID;
  state.ApplicationID = ticket.ApplicationID;
  state.SessionID = ticket.SessionID;
  state.StreamID = ticket.StreamID;
  state.Profile = this->config.Profile;
  state.State = ConnectionState::SIGNALING;
  state.Path = PathState::UNKNOWN;
  state.TransportPolicy = ticket.TransportPolicy;
  state.FallbackReason = ticket.FallbackReason;
}

p2pcore::Snapshot Session::Snapshot() const {
  std::shared_lock lock(stateMu);
  return cloneSnapshot(state);
}

base::Error Session::Close() {
  shutdown(makeError(SDK_CONNECTION_CLOSED, "closed by client"), ConnectionState::CLOSED, true);
  return {};
}

void Session::update(const Mutation& mutate, const base::Error& err) {
  p2pcore::Snapshot copy;
  {
    std::unique_lock lock(stateMu);
    ConnectionState before = state.State;
    if (mutate) mutate(state);
    if (terminalState(before) && !terminalState(state.State)) state.State = before;
    state.Path = terminalState(state.State) ? PathState(PathState::UNAVAILABLE)
                                            : classifyPath(state.LocalPair, state.AgentPair);
    if (err) state.LastError = lastErrorCode(err);
    copy = cloneSnapshot(state);
  }
  if (copy.Path == PathState::DIRECT || copy.Path == PathState::TURN_RELAYED) {
    std::call_once(pathReadyOnce, [this] { pathReady.notify(); });
  }
  if (config.Logger) {
    config.Logger->log(
        LogLevel::Debug, "P2P state changed",
        {{"state", copy.State.str()}, {"path", copy.Path.str()}, {"code", copy.LastError}});
  }
  // Nothing may wait on a slow reader: a full queue drops the event.
  (void)events.tryOffer(Event{std::move(copy), err});
}

}  // namespace p2pcore

// How establishment reaches its platform: the peer connection on the restricted ICE network
// and the signaling WebSocket. Tests swap in fakes; the default is the rtc stack and the
// signaling client.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2pcore/platform/interfaces.h"
#include "p2pcore/policy/ice_config.h"
#include "p2pcore/types.h"

namespace p2pcore {

struct DialPlatform {
  // A peer connection for the ticket's servers, or the stack's error unchanged.
  std::function<base::Result<std::shared_ptr<PeerConnection>>(
      const std::vector<IceServer>& iceServers, const RtcConfiguration& configuration)>
      newPeer;
  // An upgraded signaling socket offering `subprotocols` in order; gives up when `ctx` ends.
  // Redirects are not followed.
  std::function<base::Result<std::shared_ptr<SignalingSocket>>(
      const base::ContextPtr& ctx, std::string_view url,
      const std::vector<std::string>& subprotocols)>
      openSignaling;
};

// The rtc peer connection (newPeerConnection) and the signaling WebSocket client.
DialPlatform stackDialPlatform();

// Waits up to `timeout` for the stack's callback threads to end; true when none is left. For
// a process about to exit once its sessions are gone: the thread of a connection that ended
// from its own callback may still be releasing it while the libraries tear down at exit.
bool waitForStackThreads(std::chrono::milliseconds timeout);

}  // namespace p2pcore

// Pieces of session establishment shared by the dial step and the session's own wait.
#pragma once

#include <cstdint>
#include <string_view>

#include "base/result.h"
#include "p2pcore/types.h"

namespace p2pcore {

// The signaling subprotocol the gateway must select, and the prefix of the one that carries
// the connect token.
inline constexpr std::string_view kSignalingSubprotocol = "quillop.p2p.v1";
inline constexpr std::string_view kTokenSubprotocolPrefix = "quillop.jwt.";
inline constexpr uint16_t kClosePolicyViolation = 1008;
// The label of the session's one DataChannel.
inline constexpr std::string_view kDataChannelLabel = "quillop.p2p-http.v1";

// One warning record on the process log naming the establishment stage that failed.
void logStageFailure(std::string_view stage);

// Why the establishment budget ended without a session: missing path evidence once the
// DataChannel was open; a Direct timeout once the answer was applied; otherwise a plain
// connect timeout carrying the context's error.
base::Error connectFailure(const base::Error& ctxErr, bool channelOpened, bool pathSeen,
                           const TransportPolicy& policy, bool answerSet);

}  // namespace p2pcore

// Which remote candidates a transport policy admits: only relay candidates for TURN_ONLY, every
// candidate but relay for DIRECT_ONLY. The WebRTC stack's own parsers read the texts.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/result.h"
#include "p2pcore/types.h"

namespace p2pcore {

// One candidate attribute, with or without "candidate:".
base::Error validateRemoteCandidatePolicy(std::string_view candidate,
                                          const TransportPolicy& policy);

// Every "candidate" attribute of a session description, session level first.
base::Error validateSdpCandidatePolicy(std::string_view sdp, const TransportPolicy& policy);

// How many "candidate" attributes a session description carries; zero when it does not
// parse.
size_t sdpCandidateCount(std::string_view sdp);

}  // namespace p2pcore

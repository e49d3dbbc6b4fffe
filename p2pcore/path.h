// Candidate-pair rules: how the stack's selected pair is described, which pairs count as direct
// or relayed, how a session's path is classified and whether a pair fits a transport policy.
// Everything here is pure.
#pragma once

#include <optional>
#include <string_view>

#include "p2pcore/platform.h"
#include "p2pcore/types.h"

namespace p2pcore {

using OptionalPair = std::optional<CandidatePair>;

// None when there is no pair or either end is missing.
OptionalPair candidatePair(const std::optional<StackPair>& pair);

// "host", "srflx", "prflx" or "relay", in any letter case.
bool validCandidateType(std::string_view text);
// "udp", "tcp", "udp/tcp" or "tcp/udp", in any letter case.
bool validProtocol(std::string_view text);

bool pairRelayed(const OptionalPair& pair);
// Relay candidates at both ends.
bool validRelayPair(const OptionalPair& pair);
// Host, server-reflexive or peer-reflexive candidates at both ends.
bool validDirectPair(const OptionalPair& pair);

// TURN_RELAYED or DIRECT when both views qualify for that class, otherwise UNKNOWN.
PathState classifyPath(const OptionalPair& local, const OptionalPair& agent);

// The policy is compared exactly: any text but DIRECT_ONLY and TURN_ONLY matches nothing.
bool pairMatchesTransportPolicy(const OptionalPair& pair, const TransportPolicy& policy);

}  // namespace p2pcore

// Candidate-pair rules: how the stack's selected pair is described, which pairs count as direct
// or relayed, how a session's path is classified and whether a pair fits a transport policy.
// Everything here is pure.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "p2pcore/platform/interfaces.h"
#include "p2pcore/types.h"

namespace p2pcore {

using OptionalPair = std::optional<CandidatePair>;

// None when there is no pair or either end is missing.
OptionalPair candidatePair(const std::optional<StackPair>& pair);

// A pair the remote side reports as text: the path "direct" or "relay"; each type "host",
// "srflx", "prflx" or "relay"; the protocol "udp", "tcp", "udp/tcp" or "tcp/udp" (local end
// first); all in any letter case. Anything else reads as unknown.
CandidatePair reportedPair(std::string_view path, std::string_view localType,
                           std::string_view remoteType, std::string_view protocol);

// The names of the values, as the remote side writes them ("unknown" for kUnknown).
std::string_view toString(CandidateType type);
std::string_view toString(CandidateProtocol protocol);
std::string_view toString(PairPath path);
// "udp" or "tcp" when both ends agree, else the local end's, "/" and the remote end's.
std::string protocolText(const CandidatePair& pair);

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

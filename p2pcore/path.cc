/*
 * Describes the stack's selected candidate pair as text and checks such text pairs, ignoring
 * letter case. classifyPath applies the same relay or direct checks to two views and needs both to
 * agree. pairMatchesTransportPolicy applies one of those checks according to the policy.
 */
#include "p2pcore/path.h"

#include <string>

#include "base/ascii.h"

namespace p2pcore {

using base::ascii::equalFold;

namespace {

std::string_view typeName(StackCandidateType type) {
  switch (type) {
    case StackCandidateType::kHost:
      return "host";
    case StackCandidateType::kSrflx:
      return "srflx";
    case StackCandidateType::kPrflx:
      return "prflx";
    case StackCandidateType::kRelay:
      return "relay";
    // An unknown type becomes "unknown". validCandidateType rejects it, so such a pair is neither
    // direct nor relayed.
    case StackCandidateType::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view protocolName(StackProtocol protocol) {
  switch (protocol) {
    case StackProtocol::kUdp:
      return "udp";
    case StackProtocol::kTcp:
      return "tcp";
    case StackProtocol::kUnknown:
      break;
  }
  return "unknown";
}

bool oneOfFold(std::string_view text, std::initializer_list<std::string_view> names) {
  for (std::string_view name : names) {
    if (equalFold(text, name)) return true;
  }
  return false;
}

}  // namespace

OptionalPair candidatePair(const std::optional<StackPair>& pair) {
  if (!pair || !pair->local || !pair->remote) return std::nullopt;
  const StackCandidate& local = *pair->local;
  const StackCandidate& remote = *pair->remote;
  CandidatePair out;
  // One relay end is enough to make Path "relay". For example, local relay and remote host gives
  // Path "relay", which fails validRelayPair (remote is host) and validDirectPair (path is relay).
  bool relayed =
      local.type == StackCandidateType::kRelay || remote.type == StackCandidateType::kRelay;
  out.Path = relayed ? "relay" : "direct";
  out.LocalCandidateType = typeName(local.type);
  out.RemoteCandidateType = typeName(remote.type);
  std::string_view localProto = protocolName(local.protocol);
  std::string_view remoteProto = protocolName(remote.protocol);
  // Equal protocols give one name; otherwise the text is "local/remote". Local udp with remote tcp
  // gives "udp/tcp", while udp with an unknown end gives "udp/unknown", which validProtocol
  // rejects.
  out.Protocol = localProto;
  if (localProto != remoteProto) {
    out.Protocol += '/';
    out.Protocol += remoteProto;
  }
  return out;
}

bool validCandidateType(std::string_view text) {
  return oneOfFold(text, {"host", "srflx", "prflx", "relay"});
}

bool validProtocol(std::string_view text) {
  return oneOfFold(text, {"tcp", "udp", "tcp/udp", "udp/tcp"});
}

// False for an empty pair; true if either end is a relay candidate.
bool pairRelayed(const OptionalPair& pair) {
  return pair && (equalFold(pair->LocalCandidateType, "relay") ||
                  equalFold(pair->RemoteCandidateType, "relay"));
}

bool validRelayPair(const OptionalPair& pair) {
  return pair && equalFold(pair->Path, "relay") && validProtocol(pair->Protocol) &&
         equalFold(pair->LocalCandidateType, "relay") &&
         equalFold(pair->RemoteCandidateType, "relay");
}

// srflx and prflx ends count as direct; any relay end disqualifies the pair.
bool validDirectPair(const OptionalPair& pair) {
  return pair && equalFold(pair->Path, "direct") && validCandidateType(pair->LocalCandidateType) &&
         validCandidateType(pair->RemoteCandidateType) && validProtocol(pair->Protocol) &&
         !pairRelayed(pair);
}

// Relay is tested first. Mixed views, such as a relay local view with a direct agent view, give
// UNKNOWN.
PathState classifyPath(const OptionalPair& local, const OptionalPair& agent) {
  if (validRelayPair(local) && validRelayPair(agent)) return PathState::TURN_RELAYED;
  if (validDirectPair(local) && validDirectPair(agent)) return PathState::DIRECT;
  return PathState::UNKNOWN;
}

bool pairMatchesTransportPolicy(const OptionalPair& pair, const TransportPolicy& policy) {
  if (policy == TransportPolicy::TURN_ONLY) return validRelayPair(pair);
  if (policy == TransportPolicy::DIRECT_ONLY) return validDirectPair(pair);
  return false;
}

}  // namespace p2pcore

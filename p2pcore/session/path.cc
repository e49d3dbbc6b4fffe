/*
 * Turns candidate pairs into CandidatePair records and judges them, with no state of its own. A
 * pair comes either from the stack through candidatePair or as text from the remote side through
 * reportedPair. validRelayPair and validDirectPair decide which class one pair belongs to.
 * classifyPath requires the local and agent views to fall in the same class, and
 * pairMatchesTransportPolicy checks a single pair against the signed policy.
 */
#include "p2pcore/session/path.h"

#include <string>

#include "base/ascii.h"

namespace p2pcore {

using base::ascii::equalFold;

namespace {

// Matches against the same names toString writes, ignoring case, so "SRFLX" reads as kSrflx; any
// other text, the empty string included, gives kUnknown.
CandidateType typeFromText(std::string_view text) {
  for (CandidateType t : {CandidateType::kHost, CandidateType::kSrflx, CandidateType::kPrflx,
                          CandidateType::kRelay}) {
    if (equalFold(text, toString(t))) return t;
  }
  return CandidateType::kUnknown;
}

CandidateProtocol protocolFromText(std::string_view text) {
  if (equalFold(text, "udp")) return CandidateProtocol::kUdp;
  if (equalFold(text, "tcp")) return CandidateProtocol::kTcp;
  return CandidateProtocol::kUnknown;
}

bool known(CandidateType type) {
  return type != CandidateType::kUnknown;
}

// Both ends' transports known.
bool knownProtocols(const CandidatePair& pair) {
  // A direct or relay pair needs both transports; one unknown end disqualifies it.
  return pair.localProtocol != CandidateProtocol::kUnknown &&
         pair.remoteProtocol != CandidateProtocol::kUnknown;
}

}  // namespace

std::string_view toString(CandidateType type) {
  switch (type) {
    case CandidateType::kHost:
      return "host";
    case CandidateType::kSrflx:
      return "srflx";
    case CandidateType::kPrflx:
      return "prflx";
    case CandidateType::kRelay:
      return "relay";
    case CandidateType::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view toString(CandidateProtocol protocol) {
  switch (protocol) {
    case CandidateProtocol::kUdp:
      return "udp";
    case CandidateProtocol::kTcp:
      return "tcp";
    case CandidateProtocol::kUnknown:
      break;
  }
  return "unknown";
}

std::string_view toString(PairPath path) {
  switch (path) {
    case PairPath::kDirect:
      return "direct";
    case PairPath::kRelay:
      return "relay";
    case PairPath::kUnknown:
      break;
  }
  return "unknown";
}

// Both ends udp gives "udp"; a udp local end with a tcp remote end gives "udp/tcp".
std::string protocolText(const CandidatePair& pair) {
  std::string out(toString(pair.localProtocol));
  if (pair.remoteProtocol != pair.localProtocol) {
    out += '/';
    out += toString(pair.remoteProtocol);
  }
  return out;
}

OptionalPair candidatePair(const std::optional<StackPair>& pair) {
  if (!pair || !pair->local || !pair->remote) return std::nullopt;
  const StackCandidate& local = *pair->local;
  const StackCandidate& remote = *pair->remote;
  CandidatePair out;
  // One relay end is enough to mark the path kRelay, so a relay-to-host pair is kRelay here yet
  // still fails validRelayPair, which needs relay at both ends.
  bool relayed = local.type == CandidateType::kRelay || remote.type == CandidateType::kRelay;
  out.path = relayed ? PairPath::kRelay : PairPath::kDirect;
  out.localCandidateType = local.type;
  out.remoteCandidateType = remote.type;
  out.localProtocol = local.protocol;
  out.remoteProtocol = remote.protocol;
  return out;
}

CandidatePair reportedPair(std::string_view path, std::string_view localType,
                           std::string_view remoteType, std::string_view protocol) {
  CandidatePair out;
  // Any other path text leaves the path as CandidatePair constructs it.
  if (equalFold(path, "direct")) out.path = PairPath::kDirect;
  if (equalFold(path, "relay")) out.path = PairPath::kRelay;
  out.localCandidateType = typeFromText(localType);
  out.remoteCandidateType = typeFromText(remoteType);
  // One transport for both ends, or two different ones around a '/'.
  size_t slash = protocol.find('/');
  // "tcp" sets both ends to kTcp.
  if (slash == std::string_view::npos) {
    out.localProtocol = out.remoteProtocol = protocolFromText(protocol);
  } else {
    CandidateProtocol first = protocolFromText(protocol.substr(0, slash));
    CandidateProtocol second = protocolFromText(protocol.substr(slash + 1));
    // "udp/tcp" gives udp local and tcp remote; "udp/udp" sets neither end, because matching ends
    // are written without a slash.
    if (first != second) {
      out.localProtocol = first;
      out.remoteProtocol = second;
    }
  }
  return out;
}

bool pairRelayed(const OptionalPair& pair) {
  return pair && (pair->localCandidateType == CandidateType::kRelay ||
                  pair->remoteCandidateType == CandidateType::kRelay);
}

// The path, both candidate types and both transports must all agree on a relay.
bool validRelayPair(const OptionalPair& pair) {
  return pair && pair->path == PairPath::kRelay && knownProtocols(*pair) &&
         pair->localCandidateType == CandidateType::kRelay &&
         pair->remoteCandidateType == CandidateType::kRelay;
}

// A pair such as host to srflx over udp passes; a relay type at either end, or an unknown type or
// transport, fails.
bool validDirectPair(const OptionalPair& pair) {
  return pair && pair->path == PairPath::kDirect && known(pair->localCandidateType) &&
         known(pair->remoteCandidateType) && knownProtocols(*pair) && !pairRelayed(pair);
}

// Relay is tested first; a direct local view with a relay agent view is kUnknown.
PathState classifyPath(const OptionalPair& local, const OptionalPair& agent) {
  if (validRelayPair(local) && validRelayPair(agent)) return PathState::kTurnRelayed;
  if (validDirectPair(local) && validDirectPair(agent)) return PathState::kDirect;
  return PathState::kUnknown;
}

// Any other policy matches no pair.
bool pairMatchesTransportPolicy(const OptionalPair& pair, const TransportPolicy& policy) {
  if (policy == TransportPolicy::kTurnOnly) return validRelayPair(pair);
  if (policy == TransportPolicy::kDirectOnly) return validDirectPair(pair);
  return false;
}

}  // namespace p2pcore

/*
 * Pins the rules that turn the stack's selected candidate pair into a reported pair and judge it.
 * candidatePair converts a StackPair, while reportedPair parses text into a CandidatePair.
 * validDirectPair, validRelayPair and pairRelayed each judge a single pair. classifyPath needs two
 * views of the pair to agree, and pairMatchesTransportPolicy checks a pair against a policy
 * string. describe renders a pair so that comparisons print readably.
 */
#include "p2pcore/session/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace p2pcore {
namespace {

using T = CandidateType;
using P = CandidateProtocol;

// Pairs are compared through this text, covering path, both types and protocol; an empty optional
// prints "none".
std::string describe(const OptionalPair& p) {
  if (!p) return "none";
  return "{" + std::string(toString(p->path)) + " " + std::string(toString(p->localCandidateType)) +
         " " + std::string(toString(p->remoteCandidateType)) + " " + protocolText(*p) + "}";
}

// A pair missing either end yields no pair. The path is relay when either end is relay. The
// protocol text is one name when both ends agree and local/remote when they differ, e.g. host udp
// to srflx tcp gives udp/tcp.
TEST(PathTest, CandidatePairDescribesTheStackPair) {
  const StackCandidate hostUdp{T::kHost, P::kUdp};
  const struct {
    const char* name;
    std::optional<StackPair> in;
    OptionalPair want;
  } cases[] = {
      {"no pair", std::nullopt, std::nullopt},
      {"no local", StackPair{std::nullopt, hostUdp}, std::nullopt},
      {"no remote", StackPair{hostUdp, std::nullopt}, std::nullopt},
      {"host to srflx", StackPair{hostUdp, StackCandidate{T::kSrflx, P::kUdp}},
       reportedPair("direct", "host", "srflx", "udp")},
      {"prflx to host over tcp",
       StackPair{StackCandidate{T::kPrflx, P::kTcp}, StackCandidate{T::kHost, P::kTcp}},
       reportedPair("direct", "prflx", "host", "tcp")},
      {"remote relay makes the path relay", StackPair{hostUdp, StackCandidate{T::kRelay, P::kUdp}},
       reportedPair("relay", "host", "relay", "udp")},
      {"local relay makes the path relay", StackPair{StackCandidate{T::kRelay, P::kUdp}, hostUdp},
       reportedPair("relay", "relay", "host", "udp")},
      {"mixed transports, local first", StackPair{hostUdp, StackCandidate{T::kSrflx, P::kTcp}},
       reportedPair("direct", "host", "srflx", "udp/tcp")},
      {"mixed transports the other way",
       StackPair{StackCandidate{T::kRelay, P::kTcp}, StackCandidate{T::kRelay, P::kUdp}},
       reportedPair("relay", "relay", "relay", "tcp/udp")},
      {"unnamed type and protocol", StackPair{StackCandidate{T::kUnknown, P::kUnknown}, hostUdp},
       reportedPair("direct", "unknown", "host", "unknown/udp")},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(candidatePair(c.in)), describe(c.want)) << c.name;
  }
}

// Names parse in any letter case, but leading spaces, the empty string and unknown names do not
// parse. A protocol text is one name, or two different names joined by a slash, so udp/udp and
// tcp/tcp are rejected. Each text is tried both as a local type and as a protocol.
TEST(PathTest, TypeAndProtocolTexts) {
  const struct {
    const char* text;
    bool type;
    bool protocol;
  } cases[] = {
      {"host", true, false},     {"SRFLX", true, false},    {"Prflx", true, false},
      {"relay", true, false},    {"unknown", false, false}, {" host", false, false},
      {"", false, false},        {"udp", false, true},      {"TCP", false, true},
      {"udp/tcp", false, true},  {"TCP/UDP", false, true},  {"udp/udp", false, false},
      {"tcp/tcp", false, false}, {"sctp", false, false},    {"udp/", false, false},
  };
  for (const auto& c : cases) {
    // A type counts as parsed only when it is not kUnknown, so the literal text "unknown" counts
    // as unparsed.
    EXPECT_EQ(reportedPair("direct", c.text, "host", "udp").localCandidateType != T::kUnknown,
              c.type)
        << c.text;
    const CandidatePair pair = reportedPair("direct", "host", "host", c.text);
    // Both ends must get a protocol; a half text such as "udp/" leaves one end unknown.
    EXPECT_EQ(pair.localProtocol != P::kUnknown && pair.remoteProtocol != P::kUnknown, c.protocol)
        << c.text;
  }
}

// Direct needs the path text "direct", no relay end, and known types and protocols. A relay pair
// needs path "relay", relay at both ends and a known protocol. pairRelayed asks only whether
// either end is relay, ignoring the path text and protocol.
TEST(PathTest, PairRules) {
  const struct {
    OptionalPair pair;
    bool direct;
    bool relay;
    bool relayed;
  } cases[] = {
      {reportedPair("direct", "host", "srflx", "udp"), true, false, false},
      {reportedPair("DIRECT", "Host", "SRFLX", "UDP"), true, false, false},
      {reportedPair("direct", "prflx", "host", "udp/tcp"), true, false, false},
      {reportedPair("relay", "relay", "relay", "tcp/udp"), false, true, true},
      {reportedPair("RELAY", "Relay", "RELAY", "Udp"), false, true, true},
      // One relay end: relayed, yet neither direct nor a relay pair.
      {reportedPair("direct", "host", "relay", "udp"), false, false, true},
      {reportedPair("relay", "relay", "srflx", "udp"), false, false, true},
      {reportedPair("relay", "host", "relay", "udp"), false, false, true},
      // The path text must agree with the rule.
      {reportedPair("relay", "host", "host", "udp"), false, false, false},
      {reportedPair("direct", "relay", "relay", "udp"), false, false, true},
      {reportedPair("direct", "host", "host", "udp/udp"), false, false, false},
      {reportedPair("direct", "host", "host", "sctp"), false, false, false},
      {reportedPair("direct", "host", "host", ""), false, false, false},
      {reportedPair("direct", "unknown", "host", "udp"), false, false, false},
      {reportedPair("relay", "relay", "relay", "unknown"), false, false, true},
      {reportedPair("", "host", "host", "udp"), false, false, false},
      {std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validDirectPair(c.pair), c.direct) << describe(c.pair);
    EXPECT_EQ(validRelayPair(c.pair), c.relay) << describe(c.pair);
    EXPECT_EQ(pairRelayed(c.pair), c.relayed) << describe(c.pair);
  }
}

// The path is Direct or TURN-relayed only when the local and agent pairs are both valid and of the
// same class; their types within that class may differ. A missing view, mixed classes or a
// half-relayed agent pair gives Unknown.
TEST(PathTest, ClassifyNeedsBothViewsToAgreeOnTheClass) {
  const OptionalPair direct = reportedPair("direct", "host", "srflx", "udp");
  const OptionalPair otherDirect = reportedPair("DIRECT", "prflx", "host", "tcp");
  const OptionalPair relay = reportedPair("relay", "relay", "relay", "udp");
  const OptionalPair halfRelay = reportedPair("relay", "host", "relay", "udp");
  const struct {
    const char* name;
    OptionalPair local;
    OptionalPair agent;
    std::string_view want;
  } cases[] = {
      {"both direct, different types", direct, otherDirect, PathState::kDirect},
      {"both relayed", relay, relay, PathState::kTurnRelayed},
      {"agent missing", direct, std::nullopt, PathState::kUnknown},
      {"local missing", std::nullopt, relay, PathState::kUnknown},
      {"both missing", std::nullopt, std::nullopt, PathState::kUnknown},
      {"classes differ", direct, relay, PathState::kUnknown},
      {"agent half relayed", relay, halfRelay, PathState::kUnknown},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPath(c.local, c.agent).str(), c.want) << c.name;
  }
}

// Only the exact texts DIRECT_ONLY and TURN_ONLY match. Lowercase, mixed case, a trailing space
// and the empty string all fail, and a missing pair never matches.
TEST(PathTest, PolicyIsComparedExactly) {
  const OptionalPair direct = reportedPair("direct", "host", "srflx", "udp");
  const OptionalPair relay = reportedPair("relay", "relay", "relay", "udp");
  const struct {
    OptionalPair pair;
    const char* policy;
    bool want;
  } cases[] = {
      {direct, "DIRECT_ONLY", true},        {direct, "TURN_ONLY", false},
      {relay, "TURN_ONLY", true},           {relay, "DIRECT_ONLY", false},
      {direct, "direct_only", false},       {relay, "Turn_Only", false},
      {relay, "TURN_ONLY ", false},         {direct, "", false},
      {std::nullopt, "DIRECT_ONLY", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pairMatchesTransportPolicy(c.pair, c.policy), c.want)
        << describe(c.pair) << " " << c.policy;
  }
}

}  // namespace
}  // namespace p2pcore

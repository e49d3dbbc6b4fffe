/*
 * Checks the path helpers that turn stack candidate pairs into text pairs and judge them.
 * candidatePair builds a CandidatePair from a StackPair. The valid* predicates and pairRelayed
 * rule on such text pairs. classifyPath merges a local and an agent view into a PathState, and
 * pairMatchesTransportPolicy tests a pair against a policy name. Every test is table driven and
 * compares through describe, so a failure prints both pairs as text.
 */
#include "p2pcore/path.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace p2pcore {
namespace {

using T = StackCandidateType;
using P = StackProtocol;

// An absent pair renders as "none" and a present one as its four fields in braces, e.g. {direct
// host srflx udp}, so tests compare optional pairs as plain strings.
std::string describe(const OptionalPair& p) {
  if (!p) return "none";
  return "{" + p->Path + " " + p->LocalCandidateType + " " + p->RemoteCandidateType + " " +
         p->Protocol + "}";
}

// The table fixes the rules. A missing pair or a missing end gives no pair. The path is "relay"
// when either end is a relay candidate and "direct" otherwise. The protocol is one name when both
// ends share it and "local/remote" when they differ, so udp then tcp gives "udp/tcp", and an
// unknown transport keeps its place as "unknown/udp".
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
       CandidatePair{"direct", "host", "srflx", "udp"}},
      {"prflx to host over tcp",
       StackPair{StackCandidate{T::kPrflx, P::kTcp}, StackCandidate{T::kHost, P::kTcp}},
       CandidatePair{"direct", "prflx", "host", "tcp"}},
      {"remote relay makes the path relay", StackPair{hostUdp, StackCandidate{T::kRelay, P::kUdp}},
       CandidatePair{"relay", "host", "relay", "udp"}},
      {"local relay makes the path relay", StackPair{StackCandidate{T::kRelay, P::kUdp}, hostUdp},
       CandidatePair{"relay", "relay", "host", "udp"}},
      {"mixed transports, local first", StackPair{hostUdp, StackCandidate{T::kSrflx, P::kTcp}},
       CandidatePair{"direct", "host", "srflx", "udp/tcp"}},
      {"mixed transports the other way",
       StackPair{StackCandidate{T::kRelay, P::kTcp}, StackCandidate{T::kRelay, P::kUdp}},
       CandidatePair{"relay", "relay", "relay", "tcp/udp"}},
      {"unnamed type and protocol", StackPair{StackCandidate{T::kUnknown, P::kUnknown}, hostUdp},
       CandidatePair{"direct", "unknown", "host", "unknown/udp"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(describe(candidatePair(c.in)), describe(c.want)) << c.name;
  }
}

// Type names match regardless of letter case, but not with a leading space, and "unknown" is not a
// valid type. A protocol is udp, tcp, or two different ones joined by a slash, so "udp/udp",
// "sctp" and a trailing slash all fail.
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
    EXPECT_EQ(validCandidateType(c.text), c.type) << c.text;
    EXPECT_EQ(validProtocol(c.text), c.protocol) << c.text;
  }
}

// A direct pair needs path text "direct", no relay end, known types and a valid protocol. A relay
// pair needs path "relay", both ends relay and a valid protocol. Path text compares without regard
// to case. pairRelayed only asks whether either end type is relay, so it stays true with a wrong
// path or an "unknown" protocol.
TEST(PathTest, PairRules) {
  const struct {
    OptionalPair pair;
    bool direct;
    bool relay;
    bool relayed;
  } cases[] = {
      {CandidatePair{"direct", "host", "srflx", "udp"}, true, false, false},
      {CandidatePair{"DIRECT", "Host", "SRFLX", "UDP"}, true, false, false},
      {CandidatePair{"direct", "prflx", "host", "udp/tcp"}, true, false, false},
      {CandidatePair{"relay", "relay", "relay", "tcp/udp"}, false, true, true},
      {CandidatePair{"RELAY", "Relay", "RELAY", "Udp"}, false, true, true},
      // One relay end: relayed, yet neither direct nor a relay pair.
      {CandidatePair{"direct", "host", "relay", "udp"}, false, false, true},
      {CandidatePair{"relay", "relay", "srflx", "udp"}, false, false, true},
      {CandidatePair{"relay", "host", "relay", "udp"}, false, false, true},
      // The path text must agree with the rule.
      {CandidatePair{"relay", "host", "host", "udp"}, false, false, false},
      {CandidatePair{"direct", "relay", "relay", "udp"}, false, false, true},
      {CandidatePair{"direct", "host", "host", "udp/udp"}, false, false, false},
      {CandidatePair{"direct", "host", "host", "sctp"}, false, false, false},
      {CandidatePair{"direct", "host", "host", ""}, false, false, false},
      {CandidatePair{"direct", "unknown", "host", "udp"}, false, false, false},
      {CandidatePair{"relay", "relay", "relay", "unknown"}, false, false, true},
      {CandidatePair{"", "host", "host", "udp"}, false, false, false},
      {std::nullopt, false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validDirectPair(c.pair), c.direct) << describe(c.pair);
    EXPECT_EQ(validRelayPair(c.pair), c.relay) << describe(c.pair);
    EXPECT_EQ(pairRelayed(c.pair), c.relayed) << describe(c.pair);
  }
}

// Both views must exist and pass the same rule. Two direct pairs give DIRECT even when their
// candidate types differ, and two relay pairs give TURN_RELAYED. A missing view, a direct/relay
// mix or a half-relayed pair gives UNKNOWN.
TEST(PathTest, ClassifyNeedsBothViewsToAgreeOnTheClass) {
  const OptionalPair direct = CandidatePair{"direct", "host", "srflx", "udp"};
  const OptionalPair otherDirect = CandidatePair{"DIRECT", "prflx", "host", "tcp"};
  const OptionalPair relay = CandidatePair{"relay", "relay", "relay", "udp"};
  const OptionalPair halfRelay = CandidatePair{"relay", "host", "relay", "udp"};
  const struct {
    const char* name;
    OptionalPair local;
    OptionalPair agent;
    std::string_view want;
  } cases[] = {
      {"both direct, different types", direct, otherDirect, PathState::DIRECT},
      {"both relayed", relay, relay, PathState::TURN_RELAYED},
      {"agent missing", direct, std::nullopt, PathState::UNKNOWN},
      {"local missing", std::nullopt, relay, PathState::UNKNOWN},
      {"both missing", std::nullopt, std::nullopt, PathState::UNKNOWN},
      {"classes differ", direct, relay, PathState::UNKNOWN},
      {"agent half relayed", relay, halfRelay, PathState::UNKNOWN},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classifyPath(c.local, c.agent).str(), c.want) << c.name;
  }
}

// Policy names match exactly: lower or mixed case, a trailing space and an empty name never match,
// and a missing pair matches no policy.
TEST(PathTest, PolicyIsComparedExactly) {
  const OptionalPair direct = CandidatePair{"direct", "host", "srflx", "udp"};
  const OptionalPair relay = CandidatePair{"relay", "relay", "relay", "udp"};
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

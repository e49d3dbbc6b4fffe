/*
 * Unit tests of the pure ICE helpers: parsing and formatting candidate lines, candidate and pair
 * priorities, STUN and TURN server URLs, and generating and validating credentials. No agent,
 * socket or clock is involved. Each test calls the functions directly and compares the results
 * field by field.
 */
#include <gtest/gtest.h>

#include "rtc/ice/candidate.h"
#include "rtc/ice/credentials.h"
#include "rtc/ice/ice_server.h"
#include "rtc/ice/priority.h"

namespace rtc::ice {
namespace {

// A bare line and the candidate: and a=candidate: prefixes all parse. Transport is lowercased, a
// trailing CRLF is dropped, tcptype gets its own field, and unrecognised name/value pairs are kept
// in order as extensions.
TEST(CandidateLine, ParsesRealWorldForms) {
  struct Case {
    const char* line;
    Candidate want;
  } cases[] = {
      {"candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.2 rport "
       "46154 generation 0 ufrag 9Tr7 network-cost 999",
       {"842163049",
        1,
        "udp",
        1677729535,
        "203.0.113.7",
        46154,
        CandidateType::kServerReflexive,
        "10.0.0.2",
        46154,
        "",
        {{"generation", "0"}, {"ufrag", "9Tr7"}, {"network-cost", "999"}}}},
      {"1 1 UDP 2122252543 fe80::1 5000 typ host",
       {"1", 1, "udp", 2122252543, "fe80::1", 5000, CandidateType::kHost, {}, {}, "", {}}},
      {"a=candidate:a+/Z 2 TCP 1518280447 4e7c2a9f-1b1e.local 9 typ host tcptype active",
       {"a+/Z",
        2,
        "tcp",
        1518280447,
        "4e7c2a9f-1b1e.local",
        9,
        CandidateType::kHost,
        {},
        {},
        "active",
        {}}},
      {"candidate:3 1 udp 16777215 198.51.100.20 61000 typ relay raddr 0.0.0.0 rport 0\r\n",
       {"3",
        1,
        "udp",
        16777215,
        "198.51.100.20",
        61000,
        CandidateType::kRelay,
        "0.0.0.0",
        0,
        "",
        {}}},
      {"candidate:4 1 udp 1845501695 192.0.2.1 1 typ prflx",
       {"4", 1, "udp", 1845501695, "192.0.2.1", 1, CandidateType::kPeerReflexive, {}, {}, "", {}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    auto got = parseCandidate(c.line);
    ASSERT_TRUE(got.ok()) << got.error().text();
    // Fields compare in aggregate order: foundation, component, transport, priority, address,
    // port, type, related address and port, tcptype, extensions.
    EXPECT_EQ(*got, c.want);
    // Formatting gives a line that parses back to the same candidate.
    auto again = parseCandidate(formatCandidate(*got));
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, *got);
  }
}

// The expected text has the candidate: prefix, raddr and rport right after the type, and
// extensions last.
TEST(CandidateLine, FormatsCanonically) {
  Candidate c{"7",
              1,
              "udp",
              100,
              "203.0.113.1",
              3478,
              CandidateType::kRelay,
              "198.51.100.1",
              5000,
              "",
              {{"generation", "0"}}};
  EXPECT_EQ(formatCandidate(c),
            "candidate:7 1 udp 100 203.0.113.1 3478 typ relay raddr 198.51.100.1 rport 5000 "
            "generation 0");
}

TEST(CandidateLine, RejectsMalformedLines) {
  const char* bad[] = {
      "",
      "candidate:",
      "candidate:1 1 udp 1 1.2.3.4 5 typ",                // no type
      "candidate:1 1 udp 1 1.2.3.4 5 type host",          // not "typ"
      "candidate:1 1 udp 1 1.2.3.4 5 typ bogus",          // unknown type
      "candidate:1 0 udp 1 1.2.3.4 5 typ host",           // component 0
      "candidate:1 257 udp 1 1.2.3.4 5 typ host",         // component too large
      "candidate:1 1 udp 4294967296 1.2.3.4 5 typ host",  // priority overflow
      "candidate:1 1 udp -1 1.2.3.4 5 typ host",          // sign
      "candidate:1 1 udp 1 1.2.3.4 65536 typ host",       // port overflow
      "candidate:1 1 udp 1 1.2.3.4 5x typ host",          // port junk
      "candidate:f=o 1 udp 1 1.2.3.4 5 typ host",         // foundation char
      "candidate:123456789012345678901234567890123 1 udp 1 1.2.3.4 5 typ host",  // 33 chars
      "candidate:1 1 u(p 1 1.2.3.4 5 typ host",             // transport not a token
      "candidate:1 1 udp 1 1.2.3.4 5 typ host raddr",       // dangling name
      "candidate:1 1 udp 1 1.2.3.4 5 typ srflx rport x",    // bad rport
      "candidate:1 1 udp 1 1.2.3.4 5 typ host generation",  // extension without value
      "candidate:1 1 tcp 1 1.2.3.4 5 typ host tcptype sideways",
      "candidate:1 1 udp 1 1.2.3.4 5 typ host x y raddr 1.1.1.1",  // misplaced raddr
      "candidate:1 1 udp 1 1.2\x01.3.4 5 typ host",                // control character
  };
  // Every entry must be refused, from empty input through numbers one past their range (component
  // 257, priority 2^32, port 65536) to a 33-character foundation and a control byte inside the
  // address.
  for (const char* line : bad) {
    EXPECT_FALSE(parseCandidate(line).ok()) << line;
  }
}

// The expected values fit type preference × 2^24 + local preference × 2^8 + (256 − component). For
// host with preference 126: 126 × 16777216 + 65535 × 256 + 255 = 2130706431. Server reflexive fits
// 100, peer reflexive 110, and relay 0 with local 0 and component 2 gives 254.
TEST(Priority, CandidateAndPairFormulas) {
  EXPECT_EQ(candidatePriority(CandidateType::kHost, 65535, 1), 2130706431u);
  EXPECT_EQ(candidatePriority(CandidateType::kServerReflexive, 65535, 1), 1694498815u);
  EXPECT_EQ(candidatePriority(CandidateType::kPeerReflexive, 65535, 1), 1862270975u);
  EXPECT_EQ(candidatePriority(CandidateType::kRelay, 0, 2), 254u);
  // Pair priority fits 2^32 × min(G, D) + 2 × max(G, D) + (1 when G > D). For G=20, D=10: (10 <<
  // 32) + 40 + 1.
  struct Case {
    uint32_t g, d;
    uint64_t want;
  } cases[] = {
      {10, 20, (uint64_t{10} << 32) + 40},
      {20, 10, (uint64_t{10} << 32) + 41},
      {7, 7, (uint64_t{7} << 32) + 14},
  };
  for (const auto& c : cases) EXPECT_EQ(pairPriority(c.g, c.d), c.want);
  // Both sides compute the same order: swapping roles swaps the arguments.
  EXPECT_GT(pairPriority(20, 10), pairPriority(10, 20));
}

// Default ports follow the scheme: 3478 for stun and turn, 5349 for turns. transport=tcp makes
// turn use TCP, and turns is TLS with or without transport=tcp. Brackets are stripped from IPv6
// hosts, and the scheme matches without case while the host keeps its case.
TEST(ServerUrl, ParsesSchemesTransportsAndPorts) {
  struct Case {
    const char* url;
    ServerKind kind;
    const char* host;
    uint16_t port;
  } cases[] = {
      {"stun:stun.quillop.test", ServerKind::kStun, "stun.quillop.test", 3478},
      {"stun:203.0.113.20:19302", ServerKind::kStun, "203.0.113.20", 19302},
      {"turn:turn.quillop.test", ServerKind::kTurnUdp, "turn.quillop.test", 3478},
      {"turn:turn.quillop.test:80?transport=udp", ServerKind::kTurnUdp, "turn.quillop.test", 80},
      {"turn:turn.quillop.test?transport=tcp", ServerKind::kTurnTcp, "turn.quillop.test", 3478},
      {"turns:turn.quillop.test", ServerKind::kTurnTls, "turn.quillop.test", 5349},
      {"turns:turn.quillop.test:443?transport=tcp", ServerKind::kTurnTls, "turn.quillop.test", 443},
      {"turn:[2001:db8::1]:3479", ServerKind::kTurnUdp, "2001:db8::1", 3479},
      {"TURN:Turn.Quillop.Test", ServerKind::kTurnUdp, "Turn.Quillop.Test", 3478},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = parseServerUrl(c.url);
    ASSERT_TRUE(u.ok()) << u.error().text();
    EXPECT_EQ(u->kind, c.kind);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->port, c.port);
  }
  const char* bad[] = {"",
                       "stun",
                       "http://turn.quillop.test",
                       "stuns:turn.quillop.test",
                       "stun:turn.quillop.test?transport=udp",
                       "turns:turn.quillop.test?transport=udp",
                       "turn:turn.quillop.test?transport=sctp",
                       "turn:",
                       "turn:host:0",
                       "turn:host:65536",
                       "turn:host:",
                       "turn:[2001:db8::1",
                       "turn:user@host",
                       "turn:ho st"};
  // All refused: missing or foreign schemes, stuns, a transport on stun, udp on turns, unknown
  // transports, an empty host, port 0, 65536 or empty, an unclosed bracket, user info and a space.
  for (const char* url : bad) EXPECT_FALSE(parseServerUrl(url).ok()) << url;
}

// Generated values must pass the same validators that reject a 3-character ufrag, a ufrag with a
// colon and a 21-character password.
TEST(Credentials, GeneratedValuesAreValidAndDistinct) {
  auto u = generateUfrag();
  auto p = generatePassword();
  EXPECT_TRUE(validUfrag(u)) << u;
  EXPECT_TRUE(validPassword(p)) << p;
  // Two calls give different passwords, so generation is not fixed.
  EXPECT_NE(generatePassword(), p);
  EXPECT_FALSE(validUfrag("abc"));
  EXPECT_FALSE(validUfrag("ab:cd"));
  EXPECT_FALSE(validPassword("short+password/123456"));  // 21 characters
}

}  // namespace
}  // namespace rtc::ice

/*
 * Tests the SDP layer: parsing text into a description of session attributes and media sections,
 * and reading the data-channel transport out of it. That transport covers ICE credentials,
 * fingerprints, setup role, SCTP port, max message size and candidates. The layer also builds
 * offers and answers that serialize and parse back to the same text. Fixtures are descriptions in
 * the shapes other stacks send, built line by line with crlf. local() gives the transport this
 * side announces. Case tables cover accepted shapes and each kind of bad input, often with the
 * exact error text expected.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "rtc/sdp/data_session.h"
#include "rtc/sdp/session_description.h"

namespace rtc::sdp {
namespace {

// One sha-256 fingerprint used by every fixture and by local(), so readers can compare against
// "sha-256 " plus this text.
const char* kFp =
    "8D:AC:8C:01:54:91:63:1D:2F:87:04:59:3C:A2:91:7E:BF:0A:10:9F:F9:E9:0E:85:4A:22:73:EC:85:AF:"
    "C7:ED";

// Ends every line with CRLF, the last one included: {"v=0", "s=-"} gives "v=0\r\ns=-\r\n", and no
// lines give an empty string.
std::string crlf(std::initializer_list<std::string> lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\r\n";
  return out;
}

// Shapes of real descriptions: a Chromium offer with audio ahead of data, a Firefox offer
// with session-level fingerprint, and aiortc's legacy offer and current answer.
const std::string kChromeOffer = crlf(
    {"v=0",
     "o=- 4215775240449105457 2 IN IP4 127.0.0.1",
     "s=-",
     "t=0 0",
     "a=group:BUNDLE 0 1",
     "a=extmap-allow-mixed",
     "a=msid-semantic: WMS",
     "m=audio 9 UDP/TLS/RTP/SAVPF 111 63",
     "c=IN IP4 0.0.0.0",
     "a=rtcp:9 IN IP4 0.0.0.0",
     "a=ice-ufrag:7zQq",
     "a=ice-pwd:KmA2/JZT8nYz7ni4mWe5AVHd",
     "a=ice-options:trickle",
     std::string("a=fingerprint:sha-256 ") + kFp,
     "a=setup:actpass",
     "a=mid:0",
     "a=sendrecv",
     "a=rtpmap:111 opus/48000/2",
     "a=fmtp:111 minptime=10;useinbandfec=1",
     "m=application 9 UDP/DTLS/SCTP webrtc-datachannel",
     "c=IN IP4 0.0.0.0",
     "a=candidate:1467250027 1 udp 2122260223 192.168.0.196 46243 typ host generation 0 network-id "
     "1",
     "a=candidate:3853651289 1 tcp 1518280447 192.168.0.196 9 typ host tcptype active generation 0",
     "a=ice-ufrag:7zQq",
     "a=ice-pwd:KmA2/JZT8nYz7ni4mWe5AVHd",
     "a=ice-options:trickle",
     std::string("a=fingerprint:sha-256 ") + kFp,
     "a=setup:actpass",
     "a=mid:1",
     "a=sctp-port:5000",
     "a=max-message-size:262144"});

// The fingerprint, group and ice-options are only at session level; the section itself has the
// credentials, setup and port.
const std::string kFirefoxOffer =
    crlf({"v=0", "o=mozilla...THIS_IS_SDPARTA-99.0 7217410395471473934 0 IN IP4 0.0.0.0", "s=-",
          "t=0 0", "a=sendrecv", std::string("a=fingerprint:sha-256 ") + kFp, "a=group:BUNDLE 0",
          "a=ice-options:trickle", "a=msid-semantic:WMS *",
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=sendrecv",
          "a=ice-pwd:6b5c0ac5b5a4b27c8ab3c2e1a8d3e0f2", "a=ice-ufrag:4e1a0f3c", "a=mid:0",
          "a=setup:actpass", "a=sctp-port:5000", "a=max-message-size:1073741823"});

// Legacy form: a "DTLS/SCTP 5000" media line with sctpmap and no sctp-port, candidates with
// end-of-candidates, and credentials after them.
const std::string kAiortcOffer =
    crlf({"v=0", "o=- 4006296241 4006296241 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=group:BUNDLE 0",
          "a=msid-semantic:WMS *", "m=application 36001 DTLS/SCTP 5000", "c=IN IP4 192.0.2.2",
          "a=mid:0", "a=sctpmap:5000 webrtc-datachannel 65535", "a=max-message-size:65536",
          "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 36001 typ host",
          "a=candidate:d0bcf3d9c29a2bc887618212a1623bfa 1 udp 2130706431 fd00::2 39476 typ host",
          "a=end-of-candidates", "a=ice-ufrag:0Pwb", "a=ice-pwd:Y8O8a6BVMu4uyRWhH4S3q0",
          std::string("a=fingerprint:sha-256 ") + kFp, "a=setup:actpass"});

// Current form with sctp-port, answering with setup active.
const std::string kAiortcAnswer =
    crlf({"v=0", "o=- 4006296591 4006296591 IN IP4 0.0.0.0", "s=-", "t=0 0", "a=group:BUNDLE 0",
          "a=msid-semantic:WMS *", "m=application 54810 UDP/DTLS/SCTP webrtc-datachannel",
          "c=IN IP4 192.0.2.2", "a=mid:0", "a=sctp-port:5000", "a=max-message-size:65536",
          "a=candidate:f957a2332b1715da3b0ef8ba684454eb 1 udp 2130706431 192.0.2.2 54810 typ host",
          "a=end-of-candidates", "a=ice-ufrag:v3yd", "a=ice-pwd:78HjyAKUAU4RFLxUgUtCIb",
          std::string("a=fingerprint:sha-256 ") + kFp, "a=setup:active"});

// pion/webrtc v3 announces no max-message-size.
const std::string kPionOffer =
    crlf({"v=0", "o=- 5300286354551584657 1797337338 IN IP4 0.0.0.0", "s=-", "t=0 0",
          std::string("a=fingerprint:sha-256 ") + kFp, "a=extmap-allow-mixed", "a=group:BUNDLE 0",
          "m=application 9 UDP/DTLS/SCTP webrtc-datachannel", "c=IN IP4 0.0.0.0", "a=setup:actpass",
          "a=mid:0", "a=sendrecv", "a=sctp-port:5000", "a=ice-ufrag:gIWvPargKfRaGkzy",
          "a=ice-pwd:WdyPeUDTQODFelydkJrgvfBzmSosEnkh"});

// Field order by what the tests read back: ufrag, password, fingerprint, SCTP port 5000 and max
// message size 262144.
LocalTransport local() {
  auto fp = dtls::parseFingerprint(std::string("sha-256 ") + kFp);
  EXPECT_TRUE(fp.ok());
  return {"ufrG", "passwordpasswordpassword", *fp, 5000, 262144};
}

TEST(Sdp, ReadsDataTransportOfRealDescriptions) {
  struct Case {
    const char* name;
    std::string text;
    size_t index;
    std::string mid, ufrag;
    SetupRole setup;
    uint64_t maxMessageSize;
    size_t candidates;
    bool end;
  } cases[] = {
      {"chrome", kChromeOffer, 1, "1", "7zQq", SetupRole::kActPass, 262144, 2, false},
      {"firefox", kFirefoxOffer, 0, "0", "4e1a0f3c", SetupRole::kActPass, 1073741823, 0, false},
      {"aiortc legacy offer", kAiortcOffer, 0, "0", "0Pwb", SetupRole::kActPass, 65536, 2, true},
      {"aiortc answer", kAiortcAnswer, 0, "0", "v3yd", SetupRole::kActive, 65536, 1, true},
      {"pion offer", kPionOffer, 0, "0", "gIWvPargKfRaGkzy", SetupRole::kActPass, 65536, 0, false},
      // Line feeds alone, as some tools write them.
      {"bare newlines",
       [] {
         std::string s = kAiortcAnswer;
         // Removes every CR, leaving lines ended by LF alone.
         for (size_t p; (p = s.find('\r')) != std::string::npos;) s.erase(p, 1);
         return s;
       }(),
       0, "0", "v3yd", SetupRole::kActive, 65536, 1, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse(c.text);
    ASSERT_TRUE(d.ok()) << d.error().text();
    auto r = readRemoteTransport(*d);
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(r->mLineIndex, c.index);
    EXPECT_EQ(r->mid, c.mid);
    EXPECT_EQ(r->iceUfrag, c.ufrag);
    EXPECT_EQ(r->setup, c.setup);
    EXPECT_EQ(r->sctpPort, 5000);
    EXPECT_EQ(r->maxMessageSize, c.maxMessageSize);
    EXPECT_EQ(r->candidates.size(), c.candidates);
    EXPECT_EQ(r->endOfCandidates, c.end);
    // Exactly one fingerprint comes back, whether it sat in the section or at session level.
    ASSERT_EQ(r->fingerprints.size(), 1u);
    EXPECT_EQ(r->fingerprints[0].toString(), std::string("sha-256 ") + kFp);
  }
}

TEST(Sdp, WalksEveryCandidateOfEverySection) {
  auto d = parse(kChromeOffer);
  ASSERT_TRUE(d.ok());
  std::vector<std::string> seen;
  // all() returns values without the "candidate:" prefix; none sit at session level here, so both
  // come from the data section.
  for (const auto& v : d->all("candidate")) seen.push_back(v);
  for (const auto& m : d->media) {
    for (const auto& v : m.all("candidate")) seen.push_back(v);
  }
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1],
            "3853651289 1 tcp 1518280447 192.168.0.196 9 typ host tcptype active generation 0");
  EXPECT_EQ(d->media[0].media, "audio");
  // Formats are the m= line's fields after the protocol.
  EXPECT_EQ(d->media[0].formats, (std::vector<std::string>{"111", "63"}));
  EXPECT_EQ(d->media[0].first("fmtp"), "111 minptime=10;useinbandfec=1");
  EXPECT_EQ(d->first("group"), "BUNDLE 0 1");
  // has() finds a flag attribute with no value.
  EXPECT_TRUE(d->has("extmap-allow-mixed"));
}

TEST(Sdp, RefusesMalformedDescriptions) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  struct Case {
    const char* name;
    std::string text;
  } cases[] = {
      {"empty", ""},
      {"no version", "o=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n"},
      {"wrong version", "v=1\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\n"},
      {"no origin", "v=0\r\ns=-\r\nt=0 0\r\n"},
      {"no session name", "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\nt=0 0\r\n"},
      {"not type=value", head + "hello\r\n"},
      {"upper-case type", head + "A=foo\r\n"},
      {"short media line", head + "m=application 9 UDP/DTLS/SCTP\r\n"},
      {"port out of range", head + "m=application 70000 UDP/DTLS/SCTP webrtc-datachannel\r\n"},
      {"port not a number", head + "m=application x UDP/DTLS/SCTP webrtc-datachannel\r\n"},
      {"empty attribute name", head + "a=:value\r\n"},
      {"space in attribute name", head + "a=ice ufrag:x\r\n"},
      {"NUL in a value", head + std::string("a=x:\0y\r\n", 8)},
      {"origin inside media",
       head + "m=application 9 X webrtc-datachannel\r\no=- 1 1 IN IP4 0.0.0.0\r\n"},
      {"too large", head + std::string(kMaxDescriptionBytes, 'a')},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(parse(c.text).ok()) << c.name;
  }
}

TEST(Sdp, RemoteTransportNeedsCredentialsFingerprintAndValidValues) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string m = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string creds = "a=ice-ufrag:abcd\r\na=ice-pwd:0123456789012345678901\r\n";
  const std::string fp = std::string("a=fingerprint:sha-256 ") + kFp + "\r\n";
  // Every text parses; only reading the transport decides, with the exact error or acceptance.
  struct Case {
    const char* name;
    std::string text;
    std::string error;  // empty: accepted
  } cases[] = {
      {"complete", head + m + creds + fp, ""},
      {"credentials at session level", head + creds + m + fp, ""},
      {"no data section", head + "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n" + creds + fp,
       "description has no data channel section"},
      {"rejected", head + "m=application 0 UDP/DTLS/SCTP webrtc-datachannel\r\n" + creds + fp,
       "data channel section is rejected"},
      {"no password", head + m + "a=ice-ufrag:abcd\r\n" + fp,
       "data channel section has no ICE credentials"},
      {"no fingerprint", head + m + creds, "data channel section has no usable fingerprint"},
      {"only an md5 fingerprint", head + m + creds + "a=fingerprint:md5 00:11\r\n",
       "data channel section has no usable fingerprint"},
      {"only a sha-1 fingerprint",
       head + m + creds + "a=fingerprint:sha-1 " + std::string(kFp).substr(0, 59) + "\r\n",
       "data channel section has no usable fingerprint"},
      {"sha-1 beside sha-256",
       head + m + creds + "a=fingerprint:sha-1 " + std::string(kFp).substr(0, 59) + "\r\n" + fp,
       ""},
      {"only a sha-384 fingerprint",
       head + m + creds + "a=fingerprint:sha-384 " + kFp + ":" + std::string(kFp).substr(0, 47) +
           "\r\n",
       ""},
      {"only a sha-512 fingerprint",
       head + m + creds + "a=fingerprint:sha-512 " + kFp + ":" + kFp + "\r\n", ""},
      {"bad setup", head + m + creds + fp + "a=setup:sideways\r\n",
       "data channel section has an invalid setup"},
      {"bad sctp port", head + m + creds + fp + "a=sctp-port:99999\r\n",
       "data channel section has an invalid sctp-port"},
      {"bad max message size", head + m + creds + fp + "a=max-message-size:-1\r\n",
       "data channel section has an invalid max-message-size"},
  };
  for (const auto& c : cases) {
    auto d = parse(c.text);
    ASSERT_TRUE(d.ok()) << c.name << ": " << d.error().text();
    auto r = readRemoteTransport(*d);
    EXPECT_EQ(r.ok() ? std::string() : r.error().text(), c.error) << c.name;
  }
}

TEST(Sdp, MaxMessageSizeDefaultsToSixtyFourKibAndZeroMeansNoLimit) {
  struct Case {
    const char* name;
    const char* attribute;         // nullptr: none
    std::optional<uint64_t> want;  // nullopt: rejected
  } cases[] = {
      {"absent", nullptr, 65536},
      {"no limit", "0", 0},
      {"small", "1", 1},
      {"one below the default", "65535", 65535},
      {"large", "1073741823", 1073741823},
      {"largest", "18446744073709551615", UINT64_MAX},
      {"too large", "18446744073709551616", std::nullopt},
      {"negative", "-1", std::nullopt},
      {"signed", "+5", std::nullopt},
      {"empty", "", std::nullopt},
      {"not a number", "64k", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MediaSection m;
    m.media = "application";
    // The attribute is added only when the case has one.
    if (c.attribute != nullptr) m.add("max-message-size", c.attribute);
    auto size = readMaxMessageSize(m);
    // A size comes back exactly when one is expected.
    ASSERT_EQ(size.ok(), c.want.has_value());
    if (c.want) {
      EXPECT_EQ(*size, *c.want);
    }
  }
}

TEST(Sdp, OfferRoundTripsThroughTheParser) {
  // {42, 3} become the origin line's two numbers. One candidate is given with the prefix and one
  // without, and the final true adds end-of-candidates.
  auto offer = createOffer(local(), {42, 3});
  addCandidates(offer, 0,
                {"candidate:1 1 udp 2130706431 198.51.100.10 4000 typ host",
                 "2 1 udp 1 203.0.113.5 5 typ relay raddr 0.0.0.0 rport 0"},
                true);
  std::string text = serialize(offer);
  // rfind at 0 is a prefix test on the fixed start of the offer.
  EXPECT_EQ(text.rfind("v=0\r\no=- 42 3 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\na=group:BUNDLE 0\r\n"
                       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
                       0),
            0u)
      << text;
  for (const char* line : {"a=ice-options:trickle\r\n", "a=setup:actpass\r\n", "a=mid:0\r\n",
                           "a=sctp-port:5000\r\n", "a=max-message-size:262144\r\n",
                           "a=candidate:1 1 udp 2130706431 198.51.100.10 4000 typ host\r\n",
                           "a=end-of-candidates\r\n"}) {
    EXPECT_NE(text.find(line), std::string::npos) << line;
  }
  auto back = parse(text);
  ASSERT_TRUE(back.ok());
  // Parsing and serializing again gives the same text, so nothing is lost or reordered.
  EXPECT_EQ(serialize(*back), text);
  auto r = readRemoteTransport(*back);
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(r->iceUfrag, "ufrG");
  EXPECT_EQ(r->icePwd, "passwordpasswordpassword");
  EXPECT_EQ(r->candidates.size(), 2u);
  EXPECT_EQ(r->fingerprints[0], local().fingerprint);
}

TEST(Sdp, AnswerAcceptsTheDataSectionAndRejectsTheRest) {
  struct Case {
    const char* name;
    std::string offer;
    std::string expectMediaLines;  // every m= line of the answer, in order
    std::string bundle;
  } cases[] = {
      {"ours", serialize(createOffer(local(), {1, 1})),
       "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n", "BUNDLE 0"},
      {"chrome with audio", kChromeOffer,
       "m=audio 0 UDP/TLS/RTP/SAVPF 111 63\r\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n",
       "BUNDLE 1"},
      {"aiortc legacy", kAiortcOffer, "m=application 9 DTLS/SCTP 5000\r\n", "BUNDLE 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto offer = parse(c.offer);
    ASSERT_TRUE(offer.ok());
    auto answer = createAnswer(*offer, local(), {7, 1});
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    std::string text = serialize(*answer);
    std::string mlines;
    // Collects each m= line up to and including its LF, in order.
    for (size_t p = 0; (p = text.find("m=", p)) != std::string::npos; p = text.find('\n', p)) {
      mlines += text.substr(p, text.find('\n', p) + 1 - p);
    }
    EXPECT_EQ(mlines, c.expectMediaLines);
    EXPECT_EQ(answer->first("group"), c.bundle);
    auto r = readRemoteTransport(*answer);
    ASSERT_TRUE(r.ok()) << r.error().text();
    // Every offer here says actpass, so the answer takes active.
    EXPECT_EQ(r->setup, SetupRole::kActive);
    EXPECT_EQ(r->sctpPort, 5000);
    auto remote = readRemoteTransport(*offer);
    // The answer's data section keeps the offer's mid and m-line index.
    EXPECT_EQ(r->mid, remote->mid);
    EXPECT_EQ(r->mLineIndex, remote->mLineIndex);
  }
}

TEST(Sdp, AnswerSetupFollowsTheOffer) {
  struct Case {
    SetupRole offered;
    std::optional<SetupRole> answered;
  } cases[] = {{SetupRole::kActPass, SetupRole::kActive},
               {SetupRole::kPassive, SetupRole::kActive},
               {SetupRole::kActive, SetupRole::kPassive},
               {SetupRole::kHoldConn, std::nullopt}};
  for (const auto& c : cases) {
    auto s = answerSetup(c.offered);
    // An error becomes nullopt, so one comparison covers both outcomes.
    EXPECT_EQ(s.ok() ? std::optional(*s) : std::nullopt, c.answered) << toString(c.offered);
  }
}

// The remote ufrag and password go into every check we send: only ice-chars (ALPHA, DIGIT,
// "+" and "/"), a ufrag of 4 to 256 and a password of 22 to 256 of them.
TEST(Sdp, RemoteIceCredentialsFollowTheIceRules) {
  const std::string head = "v=0\r\no=- 1 1 IN IP4 0.0.0.0\r\ns=-\r\nt=0 0\r\n";
  const std::string m = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel\r\n";
  const std::string fp = std::string("a=fingerprint:sha-256 ") + kFp + "\r\n";
  // Exactly 22 ice-chars, "+" and "/" included: the shortest password accepted.
  const std::string pwd22 = "0123456789abcdefABCD+/";
  struct Case {
    const char* name;
    std::string ufrag, pwd;
    bool accepted;
  } cases[] = {
      {"shortest", "ab+/", pwd22, true},
      {"longest", std::string(256, 'u'), std::string(256, 'p'), true},
      {"ufrag too short", "abc", pwd22, false},
      {"ufrag too long", std::string(257, 'u'), pwd22, false},
      {"password too short", "abcd", pwd22.substr(1), false},
      {"password too long", "abcd", std::string(257, 'p'), false},
      {"ufrag with a colon", "ab:cd", pwd22, false},
      {"ufrag with a dash", "ab-cd", pwd22, false},
      {"password with a byte above ASCII", "abcd", pwd22 + "\xc3\xa9", false},
      {"password with a quote", "abcd", pwd22 + "\"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = parse(head + m + "a=ice-ufrag:" + c.ufrag + "\r\na=ice-pwd:" + c.pwd + "\r\n" + fp);
    ASSERT_TRUE(d.ok()) << d.error().text();
    auto r = readRemoteTransport(*d);
    EXPECT_EQ(r.ok(), c.accepted);
    // The error text is checked only when a refusal was expected and happened.
    if (!c.accepted && !r.ok()) {
      EXPECT_EQ(r.error().text(), "data channel section has invalid ICE credentials");
    }
  }
}

}  // namespace
}  // namespace rtc::sdp

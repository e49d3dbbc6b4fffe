#include "p2pcore/signaling/frames.h"

#include <gtest/gtest.h>

#include <string>

namespace p2pcore {
namespace {

TEST(SignalFrames, Encoding) {
  SignalFrame offer;
  offer.type = "offer";
  offer.sdp = "v=0\r\n<&>";
  offer.transportPolicy = "DIRECT_ONLY";
  offer.profile = "SOVEREIGN_DIRECT_ONLY";
  offer.dataPathPolicy = "DIRECT_ONLY";
  offer.protocolVersion = "quillop.connectivity.v1";
  SignalFrame bareOffer;
  bareOffer.type = "offer";
  bareOffer.sdp = "v=0";
  bareOffer.transportPolicy = "TURN_ONLY";
  bareOffer.profile = "REMOTEOPS_COMPATIBILITY";
  SignalFrame candidate;
  candidate.type = "candidate";
  // An empty mid and index 0 are both written out, so empty and zero remain distinct from absent.
  candidate.candidate = IceCandidate{"candidate:1 1 udp 1 10.0.0.1 5000 typ host", "", 0};
  SignalFrame noMid;
  noMid.type = "candidate";
  // With no mid, only sdpMLineIndex appears; 65535 is the largest value a uint16_t index holds.
  noMid.candidate = IceCandidate{"c", std::nullopt, 65535};
  SignalFrame close;
  close.type = "close";

  const struct {
    const char* name;
    SignalFrame frame;
    std::string want;
  } cases[] = {
      {"offer, keys in order, HTML-safe escapes", offer,
       R"({"type":"offer","sdp":"v=0\r\n\u003c\u0026\u003e","transportPolicy":"DIRECT_ONLY",)"
       R"("profile":"SOVEREIGN_DIRECT_ONLY","dataPathPolicy":"DIRECT_ONLY",)"
       R"("protocolVersion":"quillop.connectivity.v1"})"},
      {"offer without data-path policy or protocol version", bareOffer,
       R"({"type":"offer","sdp":"v=0","transportPolicy":"TURN_ONLY",)"
       R"("profile":"REMOTEOPS_COMPATIBILITY"})"},
      {"candidate keeps an empty mid and index 0", candidate,
       R"({"type":"candidate","candidate":{"candidate":"candidate:1 1 udp 1 10.0.0.1 5000 )"
       R"(typ host","sdpMid":"","sdpMLineIndex":0}})"},
      {"absent mid left out", noMid,
       R"({"type":"candidate","candidate":{"candidate":"c","sdpMLineIndex":65535}})"},
      {"close has only its type", close, R"({"type":"close"})"},
      {"type even when empty", SignalFrame{}, R"({"type":""})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeSignalFrame(c.frame), c.want) << c.name;
  }
}

// Every known key lands in its field, and the unknown "extra" key with an array value is skipped
// without error. A frame with no candidate key leaves candidate empty.
TEST(SignalFrames, DecodingReadsEveryKey) {
  auto f = decodeSignalFrame(
      R"({"type":"path","sdp":"s","code":"C","path":"direct","localCandidateType":"host",)"
      R"("remoteCandidateType":"srflx","protocol":"udp","transportPolicy":"DIRECT_ONLY",)"
      R"("profile":"P","dataPathPolicy":"D","protocolVersion":"V","extra":[1,{}]})");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->type, "path");
  EXPECT_EQ(f->sdp, "s");
  EXPECT_EQ(f->code, "C");
  EXPECT_EQ(f->path, "direct");
  EXPECT_EQ(f->localCandidateType, "host");
  EXPECT_EQ(f->remoteCandidateType, "srflx");
  EXPECT_EQ(f->protocol, "udp");
  EXPECT_EQ(f->transportPolicy, "DIRECT_ONLY");
  EXPECT_EQ(f->profile, "P");
  EXPECT_EQ(f->dataPathPolicy, "D");
  EXPECT_EQ(f->protocolVersion, "V");
  EXPECT_FALSE(f->candidate.has_value());
}

TEST(SignalFrames, DecodingRules) {
  const struct {
    const char* name;
    std::string message;
    std::string type;
    std::string sdp;
    std::optional<IceCandidate> candidate;
  } cases[] = {
      {"keys without regard to case", R"({"Type":"answer","SDP":"x"})", "answer", "x", {}},
      {"repeated key takes the last value",
       R"({"type":"a","TYPE":"b","sdp":"1","sdp":"2"})",
       "b",
       "2",
       {}},
      {"JSON null is a frame without type", "null", "", "", {}},
      {"null values leave fields empty", R"({"type":null,"candidate":null})", "", "", {}},
      {"candidate with both optionals",
       R"({"type":"candidate","candidate":{"candidate":"c","sdpMid":"0","sdpMLineIndex":0}})",
       "candidate", "", IceCandidate{"c", "0", 0}},
      {"candidate keys without regard to case",
       R"({"type":"candidate","Candidate":{"CANDIDATE":"c","SdpMid":"","SDPMLINEINDEX":65535}})",
       "candidate", "", IceCandidate{"c", "", 65535}},
      {"candidate with optionals left out", R"({"type":"candidate","candidate":{"candidate":"c"}})",
       "candidate", "", IceCandidate{"c", std::nullopt, std::nullopt}},
      {"null optionals are absent",
       R"({"type":"candidate","candidate":{"candidate":"c","sdpMid":null,"sdpMLineIndex":null}})",
       "candidate", "", IceCandidate{"c", std::nullopt, std::nullopt}},
      {"a repeated candidate replaces, not merges",
       R"({"type":"candidate","candidate":{"candidate":"a","sdpMid":"0"},"candidate":{"candidate":"b"}})",
       "candidate", "", IceCandidate{"b", std::nullopt, std::nullopt}},
      {"empty candidate object is present", R"({"type":"candidate","candidate":{}})", "candidate",
       "", IceCandidate{}},
      {"escapes decoded", R"({"type":"answer","sdp":"\u003c\n"})", "answer", "<\n", {}},
  };
  // "type" then "TYPE" yields "b", because repeats are merged across case variants. A repeated
  // candidate object replaces the earlier one whole, so its "0" mid does not carry over. An empty
  // {} still produces a present candidate with default fields, unlike null.
  for (const auto& c : cases) {
    auto f = decodeSignalFrame(c.message);
    ASSERT_TRUE(f.ok()) << c.name << ": " << f.error().text();
    EXPECT_EQ(f->type, c.type) << c.name;
    EXPECT_EQ(f->sdp, c.sdp) << c.name;
    EXPECT_EQ(f->candidate, c.candidate) << c.name;
  }
}

// An index must be a whole number from 0 to 65535. A wrong kind of value fails the decode even in
// a repeat that would otherwise be overridden, so each occurrence is type-checked, not just the
// one that wins.
TEST(SignalFrames, DecodingRejects) {
  const struct {
    const char* name;
    std::string message;
  } cases[] = {
      {"not JSON", "hello"},
      {"empty message", ""},
      {"not an object", R"(["type"])"},
      {"trailing data", R"({"type":"close"} {})"},
      {"number for sdp", R"({"type":"answer","sdp":1})"},
      {"string for candidate", R"({"type":"candidate","candidate":"c"})"},
      {"number for candidate line", R"({"type":"candidate","candidate":{"candidate":1}})"},
      {"negative sdpMLineIndex", R"({"type":"candidate","candidate":{"sdpMLineIndex":-1}})"},
      {"sdpMLineIndex over 16 bits", R"({"type":"candidate","candidate":{"sdpMLineIndex":65536}})"},
      {"fractional sdpMLineIndex", R"({"type":"candidate","candidate":{"sdpMLineIndex":1.5}})"},
      {"number for sdpMid", R"({"type":"candidate","candidate":{"sdpMid":0}})"},
      {"wrong kind in a later repeat", R"({"type":"close","type":2})"},
      {"bool for code", R"({"type":"error","code":true})"},
  };
  for (const auto& c : cases) {
    EXPECT_FALSE(decodeSignalFrame(c.message).ok()) << c.name;
  }
}

// The limit is inclusive. The sdp is padded with 'a' so the whole message is exactly
// kMaxSignalMessage bytes, which decodes; one more byte is rejected.
TEST(SignalFrames, MessageSizeLimit) {
  const std::string head = R"({"type":"answer","sdp":")";
  const std::string tail = R"("})";
  std::string fits = head + std::string(kMaxSignalMessage - head.size() - tail.size(), 'a') + tail;
  ASSERT_EQ(fits.size(), kMaxSignalMessage);
  EXPECT_TRUE(decodeSignalFrame(fits).ok());
  std::string over =
      head + std::string(kMaxSignalMessage + 1 - head.size() - tail.size(), 'a') + tail;
  EXPECT_FALSE(decodeSignalFrame(over).ok());
}

}  // namespace
}  // namespace p2pcore

/*
 * Tests the writing side of base::json: appendQuoted escaping, write for Values, writeFields for
 * records and writeValue streaming. Output is compact. Object keys from Values come out sorted
 * bytewise, while record fields keep declaration order. Several tests parse or read the output
 * back to check that it round-trips.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace json = base::json;

namespace {

// Returns s escaped and wrapped in quotes.
std::string quote(std::string_view s) {
  std::string out;
  json::appendQuoted(out, s);
  return out;
}

TEST(JsonWrite, EscapesStrings) {
  struct Case {
    std::string in;
    std::string out;  // without the quotes
  };
  const Case cases[] = {
      {"", ""},
      {"plain /text+=", "plain /text+="},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n\r\t\b\f", R"(\n\r\t\b\f)"},
      {std::string("\0", 1), R"(\u0000)"},
      {"\x01\x0b\x1f", R"(\u0001\u000b\u001f)"},
      {"\x7f", "\x7f"},
      {"<a>&", R"(\u003ca\u003e\u0026)"},
      {"\xE2\x80\xA8\xE2\x80\xA9", R"(\u2028\u2029)"},
      {"\xE2\x80\xAA", "\xE2\x80\xAA"},  // U+202A is written raw
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"\xEF\xBF\xBD", "\xEF\xBF\xBD"},  // a real U+FFFD stays raw
      {"\xFF", R"(\ufffd)"},
      {"a\x80z", R"(a\ufffdz)"},
      {"\xE2\x82", R"(\ufffd\ufffd)"},
      {"\xE2\x80", R"(\ufffd\ufffd)"},
      {"\xC0\xAF", R"(\ufffd\ufffd)"},
      {"\xED\xA0\x80", R"(\ufffd\ufffd\ufffd)"},
      {"\xF4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},
      {"\xF0\x9F\x98", R"(\ufffd\ufffd\ufffd)"},
  };
  for (const Case& c : cases) EXPECT_EQ(quote(c.in), "\"" + c.out + "\"") << c.out;
}

// The block-at-a-time scans (16 and 8 bytes) must notice a special byte at any position.
TEST(JsonWrite, SpecialBytesAtEveryOffsetOfLongRuns) {
  // Each special sits at offsets 0 to 39 between a run of a and 33 trailing b, so it meets every
  // lane of both block widths.
  const std::pair<std::string, std::string> specials[] = {
      {"\"", R"(\")"},       {"\\", R"(\\)"},          {"<", R"(\u003c)"},
      {">", R"(\u003e)"},    {"&", R"(\u0026)"},       {"\x1f", R"(\u001f)"},
      {"\xFF", R"(\ufffd)"}, {"\xC3\xA9", "\xC3\xA9"}, {"\xE2\x80\xA8", R"(\u2028)"},
  };
  for (const auto& [raw, escaped] : specials) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'a'), after(33, 'b');
      EXPECT_EQ(quote(before + raw + after), "\"" + before + escaped + after + "\"") << at;
    }
  }
}

// Every byte value is written the same inside a long run as alone: the block scan lets
// through exactly the bytes the byte loop would copy.
TEST(JsonWrite, EveryByteValueInsideALongRunIsWrittenAsAlone) {
  for (int b = 0; b < 256; ++b) {
    // The escaped form of the byte written alone, with its quotes stripped, is what the same byte
    // must become between 21 a and 26 b.
    const std::string alone = quote(std::string(1, static_cast<char>(b)));
    const std::string inner = alone.substr(1, alone.size() - 2);
    const std::string before(21, 'a'), after(26, 'b');
    EXPECT_EQ(quote(before + static_cast<char>(b) + after), "\"" + before + inner + after + "\"")
        << b;
  }
}

TEST(JsonWrite, ValuesAreCompactWithSortedKeys) {
  const json::Value v = json::Value::object({
      {"b", json::Value::array({1, "x", nullptr, true, false})},
      {"a", json::Value::object({{"z", 1}, {"\xC3\xA9", 2}, {"Z", 3}, {"", 4}, {"zz", 5}})},
      {"B", *json::Value::number("-1.5e3")},
      {"_", json::Value::object({})},
      {"A", json::Value::array()},
  });
  // Keys sort by bytes. Within a, the empty key comes first, then Z, z and zz, and then the
  // two-byte é, whose lead byte 0xC3 is above any ASCII. At the top level, _ (0x5F) falls between
  // uppercase and lowercase. -1.5e3 keeps its source spelling.
  EXPECT_EQ(
      json::write(v),
      R"({"A":[],"B":-1.5e3,"_":{},"a":{"":4,"Z":3,"z":1,"zz":5,"é":2},"b":[1,"x",null,true,false]})");
  EXPECT_EQ(json::write(json::Value()), "null");
  EXPECT_EQ(json::write(json::Value::integer(INT64_MIN)), "-9223372036854775808");
  // The largest uint64 is written in full.
  EXPECT_EQ(json::write(json::Value(uint64_t{18446744073709551615u})), "18446744073709551615");
  EXPECT_EQ(json::write(json::Value("<")), R"("\u003c")");
}

TEST(JsonWrite, ResponseObjects) {
  json::Value r = json::Value::object(
      {{"type", "error"}, {"request_id", "r1"}, {"protocol_version", 1}, {"operation", "close"}});
  r.set("code", json::Value::string("IPC_INVALID_MESSAGE"));
  // The code member, added last, still comes out first because output sorts keys.
  EXPECT_EQ(
      json::write(r),
      R"({"code":"IPC_INVALID_MESSAGE","operation":"close","protocol_version":1,"request_id":"r1","type":"error"})");
  // The value is stored as given and escaped only when written.
  r.set("request_id", "a<b\n");
  EXPECT_EQ(r.find("request_id")->asString(), "a<b\n");
  EXPECT_NE(json::write(r).find(R"("request_id":"a\u003cb\n")"), std::string::npos);
}

struct Candidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;
  void fields(json::Fields& f) const {
    f("candidate", candidate);
    f("sdpMid", sdpMid);
    f("sdpMLineIndex", sdpMLineIndex);
  }
  bool operator==(const Candidate&) const = default;
};

struct Empty {
  std::string s;
  void fields(json::Fields& f) { f("s", s); }
  bool operator==(const Empty&) const = default;
};

struct Frame {
  std::string type;
  std::string sdp;
  std::optional<Candidate> candidate;
  int64_t status = 0;
  bool last = false;
  std::map<std::string, std::vector<std::string>> headers;
  std::vector<std::string> list;
  json::Value extra;
  Empty nested;
  void fields(json::Fields& f) {
    f("type", type);
    f("sdp", sdp);
    f("candidate", candidate);
    f("status", status);
    f("last", last);
    f("headers", headers);
    f("list", list);
    f("extra", extra);
    f("nested", nested);
  }
  bool operator==(const Frame&) const = default;
};

template <class Fn>
Frame frame(Fn set) {
  Frame f;
  set(f);
  return f;
}

TEST(JsonWrite, RecordsInDeclarationOrderLeavingOutEmptyMembers) {
  struct Case {
    Frame frame;
    std::string want;
  };
  Frame full;
  full.type = "offer";
  full.sdp = "v=0\r\n";
  full.candidate = Candidate{"candidate:1 1 udp 1 1.2.3.4 5 typ host", "", 0};
  full.status = -2;
  full.last = true;
  full.headers = {{"b", {"1", "2"}}, {"B", {""}}, {"a", {}}};
  full.list = {"", "<"};
  full.extra = json::Value::object({{"x", nullptr}, {"y", 1}});
  full.nested.s = "n";
  // Empty strings, zero integers, false, empty collections, null Values and empty optionals are
  // left out. A present optional is written even with empty content, down to a {} candidate or
  // sdpMid "" and sdpMLineIndex 0. The non-optional nested record is always written, and a Value
  // holding false is written too.
  const Case cases[] = {
      {Frame{}, R"({"nested":{}})"},
      {frame([](Frame& f) { f.type = "close"; }), R"({"type":"close","nested":{}})"},
      {frame([](Frame& f) {
         f.candidate = Candidate{"c", std::nullopt, std::nullopt};
       }),
       R"({"candidate":{"candidate":"c"},"nested":{}})"},
      {frame([](Frame& f) { f.candidate = Candidate{}; }), R"({"candidate":{},"nested":{}})"},
      {frame([](Frame& f) { f.extra = false; }), R"({"extra":false,"nested":{}})"},
      {full,
       R"({"type":"offer","sdp":"v=0\r\n","candidate":{"candidate":"candidate:1 1 udp 1 1.2.3.4 5 typ host","sdpMid":"","sdpMLineIndex":0},"status":-2,"last":true,"headers":{"B":[""],"a":[],"b":["1","2"]},"list":["","\u003c"],"extra":{"x":null,"y":1},"nested":{"s":"n"}})"},
  };
  for (const Case& c : cases) {
    const std::string written = json::writeFields(c.frame);
    EXPECT_EQ(written, c.want);
    Frame back;
    // Reading each output back must give the same Frame, so leaving members out loses nothing on a
    // round trip.
    ASSERT_FALSE(json::read(written, back)) << written;
    EXPECT_TRUE(back == c.frame) << written;
  }
}

TEST(JsonWrite, LargeStringsRoundTrip) {
  std::string body;
  // Over a million bytes cycling through nine ASCII characters, then a 6-byte tail of <, 0xFF,
  // U+2028 and a quote. Only 0xFF changes on the way back, becoming U+FFFD.
  for (int i = 0; i < (1 << 20) + 3; ++i) body.push_back("AZaz09+/="[i % 9]);
  body += "<\xFF\xE2\x80\xA8\"";
  const std::string line = json::write(json::Value::object({{"body_base64", body}}));
  auto back = json::parse(line);
  ASSERT_TRUE(back.ok());
  std::string want = body.substr(0, body.size() - 6) + "<\xEF\xBF\xBD\xE2\x80\xA8\"";
  EXPECT_EQ(back->find("body_base64")->asString(), want);
}

TEST(JsonWrite, WriteValuePassesLongPlainStringsThroughUncopied) {
  const std::string plain(40, 'A');
  const std::string escaped = std::string(39, 'A') + "<";
  const json::Value v = json::Value::object(
      {{"b", plain}, {"a", escaped}, {"c", json::Value::array({plain, "short"})}, {"d", 7}});
  std::vector<std::string> pieces;
  std::string buffer = "held,";
  // With plain.size() as the threshold, a 40-byte plain string qualifies. Before each such string,
  // the buffer so far is handed over as a piece, and whatever follows the last one stays in
  // buffer.
  json::writeValue(v, buffer, plain.size(),
                   [&](std::string_view piece) { pieces.emplace_back(piece); });
  std::string whole;
  for (const auto& p : pieces) whole += p;
  // Byte for byte what appendValue writes, after what the buffer already held.
  EXPECT_EQ(whole + buffer, "held," + json::write(v));
  // The string needing an escape went through the buffer; each plain one alone, uncopied.
  const std::vector<std::string> want = {"held,{\"a\":" + quote(escaped) + ",\"b\":\"", plain,
                                         "\",\"c\":[\"", plain};
  EXPECT_EQ(pieces, want);
  EXPECT_EQ(buffer, R"(","short"],"d":7})");
}

}  // namespace

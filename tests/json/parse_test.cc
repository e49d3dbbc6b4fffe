/*
 * Exercises json::parse, which returns either a Value tree or an error. It covers strict syntax,
 * error text, member order and duplicates, borrowing, string decoding, long-run scanning and
 * depth. Each test feeds text straight in and inspects ok(), error().text() or the tree's
 * accessors. A Borrowing is passed as an extra argument and its texts are read once parse returns.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/json.h"

namespace json = base::json;

namespace {

// The UTF-8 bytes of U+FFFD, which each unrepairable byte or lone surrogate escape decodes to.
const std::string kFFFD = "\xEF\xBF\xBD";

TEST(JsonParse, AcceptsStrictSyntaxOnly) {
  struct Case {
    std::string text;
    bool ok;
  };
  // Rejections cover leading zeros, a plus sign, a bare or trailing dot, an exponent without
  // digits, comments, trailing commas, unquoted or non-string keys, a byte order mark, anything
  // after the value, and raw bytes below 0x20 inside a string, tab and newline included.
  const Case cases[] = {
      {"null", true},
      {" \t\r\n[1, {\"a\" : [true, false, null]}]\n ", true},
      {"{}", true},
      {"[]", true},
      {"\"\"", true},
      {"-0", true},
      {"0.5e-3", true},
      {"1E+2", true},
      {"-12.25E9", true},
      {"", false},
      {" \n\t", false},
      {"01", false},
      {"-01", false},
      {"+1", false},
      {".5", false},
      {"1.", false},
      {"1e", false},
      {"1e+", false},
      {"-", false},
      {"NaN", false},
      {"Infinity", false},
      {"tru", false},
      {"nulll", false},
      {"True", false},
      {"'a'", false},
      {"[1,]", false},
      {"[,1]", false},
      {"{\"a\":1,}", false},
      {"{,}", false},
      {"{\"a\"}", false},
      {"{\"a\" 1}", false},
      {"{a:1}", false},
      {"{1:1}", false},
      {"[1 2]", false},
      {"[1", false},
      {"{\"a\":1", false},
      {"]", false},
      {"// c\n1", false},
      {"/* c */1", false},
      {"1 2", false},
      {"{} x", false},
      {"{}{}", false},
      {"null,", false},
      {"\xEF\xBB\xBF{}", false},  // byte order mark
      {std::string("1\0", 2), false},
      {"\"a", false},
      {"\"a\\", false},
      {"\"\\x\"", false},
      {"\"\\u12\"", false},
      {"\"\\u12G4\"", false},
      {"\"\\U0041\"", false},
      {"\"\x01\"", false},
      {"\"\t\"", false},
      {"\"\n\"", false},
      {std::string("\"\0\"", 3), false},
      {"\"\x1f\"", false},
  };
  for (const Case& c : cases) {
    auto r = json::parse(c.text);
    EXPECT_EQ(r.ok(), c.ok) << "input: " << c.text;
  }
}

TEST(JsonParse, ErrorTextNamesOffsetNotInput) {
  // The unexpected x sits at zero-based offset 18: the brace is 0, the 14-byte quoted key spans 1
  // to 14, the colon is 15 and the digits are 16 and 17.
  auto r = json::parse("{\"secret-token\":12x}");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().text().find("secret"), std::string::npos);
  EXPECT_NE(r.error().text().find("offset 18"), std::string::npos) << r.error().text();
}

TEST(JsonParse, BuildsTreeInSourceOrderWithDuplicates) {
  auto r = json::parse(R"({"b":1,"a":[true,null,"x",-0,1.5e3],"b":{"c":"d"}})");
  ASSERT_TRUE(r.ok()) << r.error().text();
  const json::Value& v = *r;
  ASSERT_EQ(v.members().size(), 3u);
  EXPECT_EQ(v.members()[0].key, "b");
  EXPECT_EQ(v.members()[1].key, "a");
  EXPECT_EQ(v.members()[2].key, "b");
  ASSERT_NE(v.find("b"), nullptr);
  EXPECT_EQ(*v.find("b"), json::Value::object({{"c", "d"}}));  // find takes the last one
  const auto& a = v.find("a")->items();
  ASSERT_EQ(a.size(), 5u);
  EXPECT_TRUE(a[0].asBool());
  EXPECT_TRUE(a[1].isNull());
  EXPECT_EQ(a[2].asString(), "x");
  EXPECT_EQ(a[3].numberText(), "-0");
  EXPECT_EQ(a[4].numberText(), "1.5e3");
}

// Only long plain values of the named top-level member stay in the text; everything else
// reads as without borrowing.
TEST(JsonParse, BorrowsLongPlainValuesOfOneMember) {
  const std::string text =
      R"({"k":"abcd","K":"ab","k":"a\"bcd","x":{"k":"abcd"},"k":"hÃ©llo","k":7,"K":"wxyz"})";
  json::Borrowing b;
  b.key = "k";
  b.minBytes = 4;
  // k and K both count as the key. Of the top-level string values, abcd and wxyz are borrowed. ab
  // is below minBytes 4, and the escaped and non-ASCII values are copied, as is the nested one.
  auto r = json::parse(text, b);
  ASSERT_TRUE(r.ok()) << r.error().text();
  ASSERT_EQ(b.texts.size(), 2u);
  EXPECT_EQ(b.texts[0], "abcd");
  EXPECT_EQ(b.texts[1], "wxyz");
  // Offset 6 is the first byte inside the first value's quotes, past the brace, the quoted key and
  // the colon, so the borrowed text points into the input itself.
  EXPECT_EQ(b.texts[0].data(), text.data() + 6);
  const auto& ms = r->members();
  ASSERT_EQ(ms.size(), 7u);
  std::vector<std::string> read;
  for (const auto& m : ms)
    read.emplace_back(m.value.isString() ? b.resolve(m.value.asString()) : "-");
  EXPECT_EQ(read, (std::vector<std::string>{"abcd", "ab", "a\"bcd", "-", "hÃ©llo", "-", "wxyz"}));
  EXPECT_EQ(ms[3].value.find("k")->asString(), "abcd");  // nested: copied
}

// Strings decode escapes; invalid UTF-8 becomes one U+FFFD per invalid byte, and so does
// every unpaired surrogate escape.
TEST(JsonParse, DecodesStringsAndRepairsUtf8) {
  struct Case {
    std::string literal;  // inside the quotes
    std::string decoded;
  };
  const Case cases[] = {
      {R"(\"\\\/\b\f\n\r\t)", "\"\\/\b\f\n\r\t"},
      {R"(\u0041\u00e9\u20AC)", "A\xC3\xA9\xE2\x82\xAC"},
      {R"(\u0000)", std::string("\0", 1)},
      {R"(\ud83d\ude00)", "\xF0\x9F\x98\x80"},
      {R"(\uD83D\uDE00)", "\xF0\x9F\x98\x80"},
      {R"(\ud83d)", kFFFD},
      {R"(\ude00)", kFFFD},
      {R"(\ud83dx)", kFFFD + "x"},
      {R"(\ud83d\u0041)", kFFFD + "A"},
      {R"(\ud83d\ud83d\ude00)", kFFFD + "\xF0\x9F\x98\x80"},
      {R"(\ude00\ud83d)", kFFFD + kFFFD},
      {R"(\ud83d\n)", kFFFD + "\n"},
      {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80\xEF\xBF\xBD",
       "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" + kFFFD},
      {"\x7F", "\x7F"},
      {"\xFF", kFFFD},
      {"a\x80"
       "b",
       "a" + kFFFD + "b"},
      {"\xC3", kFFFD},
      {"\xE2\x82", kFFFD + kFFFD},
      {"\xF0\x9F\x98", kFFFD + kFFFD + kFFFD},
      {"\xC0\xAF", kFFFD + kFFFD},                          // overlong
      {"\xE0\x80\xAF", kFFFD + kFFFD + kFFFD},              // overlong
      {"\xED\xA0\x80", kFFFD + kFFFD + kFFFD},              // surrogate in UTF-8
      {"\xF4\x90\x80\x80", kFFFD + kFFFD + kFFFD + kFFFD},  // above U+10FFFF
      {"\xE2\x82x", kFFFD + kFFFD + "x"},
  };
  for (const Case& c : cases) {
    auto r = json::parse("\"" + c.literal + "\"");
    ASSERT_TRUE(r.ok()) << c.literal << ": " << r.error().text();
    EXPECT_EQ(r->asString(), c.decoded) << c.literal;
  }
  auto key = json::parse("{\"\xFF\":1}");
  ASSERT_TRUE(key.ok());
  // Keys go through the same repair as values.
  EXPECT_EQ(key->members()[0].key, kFFFD);
}

// The block-at-a-time scans (16 and 8 bytes) must notice a special byte at any position.
TEST(JsonParse, SpecialBytesAtEveryOffsetOfLongRuns) {
  struct Special {
    std::string raw;
    std::string decoded;
    bool ok;
  };
  // Each special lands at offsets 0 to 39 with 33 bytes after it, reaching every position in both
  // block widths. A bare quote closes the string early, so what follows fails as trailing data.
  const Special specials[] = {
      {"\\n", "\n", true},   {"\\\"", "\"", true}, {"\xC3\xA9", "\xC3\xA9", true},
      {"\xFF", kFFFD, true}, {"\x01", "", false},  {"\x1F", "", false},
      {"\"", "", false},  // ends the string early: trailing data
  };
  for (const Special& s : specials) {
    for (size_t at = 0; at < 40; ++at) {
      const std::string before(at, 'a');
      const std::string after(33, 'b');
      auto r = json::parse("\"" + before + s.raw + after + "\"");
      ASSERT_EQ(r.ok(), s.ok) << "offset " << at << " raw " << s.raw;
      if (s.ok) {
        EXPECT_EQ(r->asString(), before + s.decoded + after) << at;
      }
    }
  }
}

// Builds depth openers, a 1, then depth closers; nested(2, "[", "]") is [[1]].
std::string nested(size_t depth, const std::string& open, const std::string& close) {
  std::string s;
  for (size_t i = 0; i < depth; ++i) s += open;
  s += "1";
  for (size_t i = 0; i < depth; ++i) s += close;
  return s;
}

TEST(JsonParse, NestingLimit) {
  // Exactly kMaxDepth levels parse and one more fails, for arrays and for objects. Input of 24 MiB
  // made only of openers must also fail.
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth, "[", "]")).ok());
  EXPECT_FALSE(json::parse(nested(json::kMaxDepth + 1, "[", "]")).ok());
  EXPECT_TRUE(json::parse(nested(json::kMaxDepth, "{\"a\":", "}")).ok());
  EXPECT_FALSE(json::parse(nested(json::kMaxDepth + 1, "{\"a\":", "}")).ok());
  EXPECT_FALSE(json::parse(std::string(24u << 20, '[')).ok());
  EXPECT_FALSE(json::parse(std::string(24u << 20, '{')).ok());
}

TEST(JsonParse, DeepTreesCopyCompareWriteAndDestroyWithoutRecursion) {
  // Each level adds an array and an object, so kMaxDepth / 2 levels stay within the limit.
  auto r = json::parse(nested(json::kMaxDepth / 2, "[{\"k\":", "}]"));
  ASSERT_TRUE(r.ok());
  json::Value copy = *r;
  EXPECT_EQ(copy, *r);
  EXPECT_EQ(json::write(copy), nested(json::kMaxDepth / 2, "[{\"k\":", "}]"));
  // Far deeper than parse allows, built by hand.
  json::Value deep;
  json::Value* at = &deep;
  for (int i = 0; i < 200000; ++i) at = &at->push(json::Value()).items().back();
  json::Value deepCopy = deep;
  EXPECT_EQ(deepCopy, deep);
  std::string written = json::write(deep);
  // 200000 arrays nest around the innermost null: 200000 openers, the 4 bytes of null, then 200000
  // closers.
  EXPECT_EQ(written.size(), 200000u * 2 + 4);
  // The root's only element replaces the root it lives in, and the result must still be an array.
  deepCopy = std::move(deepCopy.items()[0]);  // moving a subtree over its own root
  EXPECT_TRUE(deepCopy.isArray());
}

}  // namespace

/*
 * Tests json::read and json::readValue, which fill a record by calling its fields method with a
 * json::Fields callable; each f(key, member) call ties a JSON key to a member. Reading goes over
 * what the record already holds rather than resetting it. runReadCases therefore starts from
 * base() and compares against base() with the case's edit applied, so each case shows only what
 * its text changed. The tests pin down key folding, how repeated keys and nulls combine with
 * existing contents, failure on wrong kinds, error text, integer ranges and reading from a parsed
 * tree.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace json = base::json;

namespace {

struct Inner {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
  void fields(json::Fields& f) {
    f("name", name);
    f("count", count);
    f("tags", tags);
  }
  bool operator==(const Inner&) const = default;
};

// Holds one member of each kind read handles here: scalars, a nested record, an optional record, a
// map of string lists, a list of records, an optional string and a raw Value.
struct Message {
  std::string type;
  int64_t protocolVersion = 0;
  bool flag = false;
  Inner inner;
  std::optional<Inner> opt;
  std::map<std::string, std::vector<std::string>> headers;
  std::vector<Inner> list;
  std::optional<std::string> note;
  json::Value extra;
  void fields(json::Fields& f) {
    f("type", type);
    f("protocol_version", protocolVersion);
    f("flag", flag);
    f("inner", inner);
    f("opt", opt);
    f("headers", headers);
    f("list", list);
    f("note", note);
    f("extra", extra);
  }
  bool operator==(const Message&) const = default;
};

// Every member starts non-empty, so keeping, replacing, merging and clearing all show up against
// it.
Message base() {
  Message m;
  m.type = "t0";
  m.protocolVersion = 7;
  m.flag = true;
  m.inner = {"n0", 1, {"a"}};
  m.opt = Inner{"o0", 2, {}};
  m.headers = {{"X", {"1"}}};
  m.list = {Inner{"l0", 3, {}}};
  m.note = "n";
  m.extra = 5;
  return m;
}

// Each case reads over base() and names what it expects afterwards.
struct ReadCase {
  const char* name;
  std::string text;
  std::function<void(Message&)> expect;  // applied to base() to get the expected record
};

void runReadCases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    Message got = base();
    // A returned Error tests true on failure, so ASSERT_FALSE demands a successful read.
    base::Error e = json::read(c.text, got);
    ASSERT_FALSE(e) << c.name << ": " << e.text();
    Message want = base();
    c.expect(want);
    EXPECT_TRUE(got == want) << c.name << ": got " << json::writeFields(got);
  }
}

TEST(JsonRead, KeysMatchWithoutCase) {
  // Protocol_Version matches protocol_version. U+017F folds to s whether escaped or raw, so header
  // followed by it matches headers. typ and types match nothing because the whole key must fold to
  // a field name. Map keys stay as written, giving two entries.
  runReadCases({
      {"exact", R"({"type":"x"})", [](Message& m) { m.type = "x"; }},
      {"upper", R"({"TYPE":"x","Protocol_Version":2})",
       [](Message& m) {
         m.type = "x";
         m.protocolVersion = 2;
       }},
      {"long s folds to s", "{\"header\\u017F\":{\"A\":[\"1\"]}}",
       [](Message& m) { m.headers["A"] = {"1"}; }},
      {"raw long s", "{\"HEADER\xC5\xBF\":{\"A\":[\"1\"]}}",
       [](Message& m) { m.headers["A"] = {"1"}; }},
      {"unknown keys ignored", R"({"zzz":{"a":[1,{"b":null}]},"typ":"y","types":"z"})",
       [](Message&) {}},
      {"map keys are data", R"({"headers":{"content-type":["a"],"Content-Type":["b"]}})",
       [](Message& m) {
         m.headers["content-type"] = {"a"};
         m.headers["Content-Type"] = {"b"};
       }},
      {"top-level null", "null", [](Message&) {}},
      {"whitespace around", " \n{ \"type\" : \"x\" }\r\n\t", [](Message& m) { m.type = "x"; }},
      {"value member keeps any json", R"({"extra":{"b":[1,"2"],"a":null}})",
       [](Message& m) { m.extra = *json::parse(R"({"b":[1,"2"],"a":null})"); }},
  });
}

struct Keyed {
  std::string kind, size, lower, upper;
  void fields(json::Fields& f) {
    f("kind", kind);
    f("size", size);
    f("name", lower);
    f("Name", upper);
  }
};

TEST(JsonRead, FoldingCoversAsciiKelvinAndLongSOnly) {
  struct Case {
    std::string text;
    std::string kind, size, lower, upper;
  };
  // U+212A folds to k and U+017F to s, escaped or raw. Dotted and dotless i fold to nothing, and a
  // key with invalid UTF-8 matches no field. In the U+017F case both keys reach size, and the
  // later SIZE value replaces the first.
  const Case cases[] = {
      {R"({"KIND":"1"})", "1", "", "", ""},
      {"{\"\\u212Aind\":\"1\"}", "1", "", "", ""},
      {"{\"\xE2\x84\xAAIND\":\"1\"}", "1", "", "", ""},
      {"{\"\\u017Fize\":\"1\",\"SIZE\":\"2\"}", "", "2", "", ""},
      {"{\"k\\u0130nd\":\"1\",\"k\\u0131nd\":\"1\"}", "", "", "", ""},  // dotted/dotless i
      {"{\"\xFFkind\":\"1\",\"kind\xC3\":\"1\"}", "", "", "", ""},
      // exact matches win; otherwise the first field in declaration order
      {R"({"Name":"U","name":"L"})", "", "", "L", "U"},
      {R"({"Name":"U","NAME":"X"})", "", "", "X", "U"},
      {R"({"nAME":"X","Name":"U"})", "", "", "X", "U"},
  };
  for (const Case& c : cases) {
    Keyed k;
    ASSERT_FALSE(json::read(c.text, k)) << c.text;
    EXPECT_EQ(k.kind, c.kind) << c.text;
    EXPECT_EQ(k.size, c.size) << c.text;
    EXPECT_EQ(k.lower, c.lower) << c.text;
    EXPECT_EQ(k.upper, c.upper) << c.text;
  }
}

TEST(JsonRead, RepeatedKeysReplaceScalarsAndArraysMergeObjects) {
  // A later string, integer, bool, array, optional string or Value replaces the earlier one; a
  // later record or map is read into what is already there.
  runReadCases({
      {"string", R"({"type":"a","Type":"b"})", [](Message& m) { m.type = "b"; }},
      {"integer", R"({"protocol_version":1,"protocol_version":2})",
       [](Message& m) { m.protocolVersion = 2; }},
      {"bool", R"({"flag":false,"flag":true,"flag":false})", [](Message& m) { m.flag = false; }},
      {"record merges, into what was there too",
       R"({"inner":{"name":"a","count":2},"inner":{"count":3}})",
       [](Message& m) {
         // tags keeps base's a because neither object names it; name keeps a from the first object
         // and count takes 3 from the second.
         m.inner = {"a", 3, {"a"}};
       }},
      {"array inside record replaces", R"({"inner":{"tags":["x","y"]},"inner":{"tags":["z"]}})",
       [](Message& m) { m.inner.tags = {"z"}; }},
      {"array of records replaces", R"({"list":[{"name":"a"},{}],"list":[{"count":1}]})",
       [](Message& m) {
         // The replacing array builds fresh elements, so its one element is a zero Inner with
         // count 1, not l0 updated.
         m.list = {Inner{"", 1, {}}};
       }},
      {"map merges, later names win",
       R"({"headers":{"A":["1"],"B":["2"]},"headers":{"B":["3"],"C":[]}})",
       [](Message& m) {
         m.headers["A"] = {"1"};
         m.headers["B"] = {"3"};
         m.headers["C"] = {};
       }},
      {"map entry repeated in one object", R"({"headers":{"A":["1"],"A":["2","3"]}})",
       [](Message& m) {
         m.headers["A"] = {"2", "3"};
       }},
      {"optional record merges", R"({"opt":{"name":"a"},"opt":{"count":9}})",
       [](Message& m) {
         m.opt = Inner{"a", 9, {}};
       }},
      {"optional string replaces", R"({"note":"a","note":"b"})", [](Message& m) { m.note = "b"; }},
      {"value replaces", R"({"extra":{"a":1},"extra":{"b":2}})",
       [](Message& m) {
         m.extra = json::Value::object({{"b", 2}});
       }},
      {"null then value", R"({"opt":null,"opt":{"count":4}})",
       [](Message& m) {
         // The null first empties opt, so the second object builds on a default Inner and sets
         // only count.
         m.opt = Inner{"", 4, {}};
       }},
  });
}

TEST(JsonRead, NullKeepsScalarsAndRecordsAndEmptiesCollections) {
  // null leaves strings, integers, bools and plain records as they were, while optionals, maps,
  // lists and Values are reset; inside a list or map a null becomes an empty element.
  runReadCases({
      {"scalars and records kept",
       R"({"type":null,"protocol_version":null,"flag":null,"inner":null})", [](Message&) {}},
      {"collections emptied", R"({"opt":null,"headers":null,"list":null,"note":null,"extra":null})",
       [](Message& m) {
         m.opt.reset();
         m.headers.clear();
         m.list.clear();
         m.note.reset();
         m.extra = json::Value();
       }},
      {"nested", R"({"inner":{"tags":null,"name":null}})",
       [](Message& m) { m.inner.tags.clear(); }},
      {"null elements are zero values", R"({"list":[null,{"name":"x"}]})",
       [](Message& m) {
         m.list = {Inner{}, Inner{"x", 0, {}}};
       }},
      {"null map value is an empty entry", R"({"headers":{"A":null}})",
       [](Message& m) { m.headers["A"] = {}; }},
  });
}

TEST(JsonRead, WrongKindFailsTheWholeReading) {
  // Integer members refuse any fraction or exponent even when the value is whole, strings refuse
  // numbers, and one bad element deep in a map or list fails the read. The top level must be an
  // object or null. Bad syntax under an unknown key and text after the object also fail.
  const std::string cases[] = {
      R"({"type":1})",
      R"({"type":{}})",
      R"({"type":[]})",
      R"({"type":true})",
      R"({"protocol_version":"1"})",
      R"({"protocol_version":true})",
      R"({"protocol_version":1.0})",
      R"({"protocol_version":1e0})",
      R"({"protocol_version":1E2})",
      R"({"protocol_version":-0.0})",
      R"({"flag":1})",
      R"({"flag":"true"})",
      R"({"inner":"x"})",
      R"({"inner":[]})",
      R"({"inner":{"count":"2"}})",
      R"({"inner":{"tags":"a"}})",
      R"({"inner":{"tags":[1]}})",
      R"({"inner":{"tags":[["a"]]}})",
      R"({"opt":1})",
      R"({"opt":{"name":1}})",
      R"({"headers":[]})",
      R"({"headers":{"A":"v"}})",
      R"({"headers":{"A":[1]}})",
      R"({"headers":{"A":["ok"],"B":[null,{}]}})",
      R"({"list":{}})",
      R"({"list":[1]})",
      R"({"list":[{"tags":{}}]})",
      R"({"note":1})",
      R"({"type":"x","flag":1,"note":"y"})",
      R"([])",
      R"("x")",
      R"(1)",
      R"(true)",
      R"({"zzz":[1,]})",
      R"({"type":"x"} {})",
  };
  for (const std::string& text : cases) {
    Message m = base();
    EXPECT_TRUE(json::read(text, m)) << text;
  }
}

TEST(JsonRead, ErrorsNameTheFieldButNeverTheData) {
  Message m;
  base::Error e = json::read(R"({"inner":{"count":"secret"}})", m);
  ASSERT_TRUE(e);
  // The error locates the bad value by its key path, inner then count, and leaves the value itself
  // out.
  EXPECT_NE(e.text().find("\"inner\": \"count\""), std::string::npos) << e.text();
  EXPECT_EQ(e.text().find("secret"), std::string::npos) << e.text();
}

struct Numbers {
  int64_t i64 = -1;
  int i32 = -1;
  uint16_t u16 = 1;
  void fields(json::Fields& f) {
    f("i64", i64);
    f("i32", i32);
    f("u16", u16);
  }
};

TEST(JsonRead, IntegersAreRangeCheckedPlainIntegers) {
  struct Case {
    const char* key;
    std::string number;
    bool ok;
    int64_t want;
  };
  // Bounds are exact for each target type. INT64_MAX and INT64_MIN pass and one past either fails,
  // i32 stops at 2147483647, and u16 takes -0 as 0 but refuses -1 and 65536. 0e0 fails although it
  // is zero, since an exponent is refused regardless of value.
  const Case cases[] = {
      {"i64", "0", true, 0},
      {"i64", "-0", true, 0},
      {"i64", "9223372036854775807", true, INT64_MAX},
      {"i64", "-9223372036854775808", true, INT64_MIN},
      {"i64", "9223372036854775808", false, 0},
      {"i64", "-9223372036854775809", false, 0},
      {"i64", "100000000000000000000000", false, 0},
      {"i64", "1.5", false, 0},
      {"i64", "1.0", false, 0},
      {"i64", "1e3", false, 0},
      {"i64", "0e0", false, 0},
      {"i32", "2147483647", true, INT32_MAX},
      {"i32", "-2147483648", true, INT32_MIN},
      {"i32", "2147483648", false, 0},
      {"u16", "65535", true, 65535},
      {"u16", "-0", true, 0},
      {"u16", "65536", false, 0},
      {"u16", "-1", false, 0},
  };
  for (const Case& c : cases) {
    Numbers n;
    base::Error e = json::read("{\"" + std::string(c.key) + "\":" + c.number + "}", n);
    EXPECT_EQ(!e, c.ok) << c.key << "=" << c.number << ": " << e.text();
    if (!c.ok) continue;
    // Widens whichever member the key named, so one comparison serves all three.
    const int64_t got = std::string(c.key) == "i64"   ? n.i64
                        : std::string(c.key) == "i32" ? n.i32
                                                      : n.u16;
    EXPECT_EQ(got, c.want) << c.key << "=" << c.number;
  }
}

TEST(JsonRead, ReadValueFromTreeCopiesAndMoves) {
  auto tree = json::parse(R"({"type":"t","inner":{"tags":["a"]},"extra":[1]})");
  ASSERT_TRUE(tree.ok());
  Message copied;
  // Reading from a const tree copies out of it, as the unchanged type string shows; the moving
  // read below must give the same record.
  ASSERT_FALSE(json::readValue(*tree, copied));
  EXPECT_EQ(tree->find("type")->asString(), "t");  // the tree is left as it was
  Message moved;
  ASSERT_FALSE(json::readValue(std::move(*tree), moved));
  EXPECT_TRUE(copied == moved);
  EXPECT_EQ(moved.type, "t");
  EXPECT_EQ(moved.inner.tags, std::vector<std::string>{"a"});
  EXPECT_EQ(moved.extra, json::Value::array({1}));
}

// Records may declare fields() const, or as a template.
struct ConstRecord {
  std::string a;
  int64_t b = 0;
  void fields(json::Fields& f) const {
    f("a", a);
    f("b", b);
  }
};
struct TemplateRecord {
  std::string a;
  std::optional<ConstRecord> inner;
  // The template form is accepted by both read and writeFields below.
  template <class F>
  void fields(F& f) {
    f("a", a);
    f("inner", inner);
  }
};

TEST(JsonRead, ConstAndTemplateFieldsReadAndWrite) {
  TemplateRecord r;
  // B matches b inside the optional nested record, which the read creates since it was empty.
  ASSERT_FALSE(json::read(R"({"A":"x","inner":{"a":"y","B":2}})", r));
  EXPECT_EQ(r.a, "x");
  ASSERT_TRUE(r.inner.has_value());
  EXPECT_EQ(r.inner->a, "y");
  EXPECT_EQ(r.inner->b, 2);
  EXPECT_EQ(json::writeFields(r), R"({"a":"x","inner":{"a":"y","b":2}})");
  const ConstRecord c{"z", 0};
  // b is 0, so writeFields leaves it out.
  EXPECT_EQ(json::writeFields(c), R"({"a":"z"})");
}

TEST(JsonRead, StringsAreRepairedWhenRead) {
  Message m;
  ASSERT_FALSE(json::read("{\"type\":\"a\\ud800\xFF\"}", m));
  EXPECT_EQ(m.type, "a\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(JsonRead, DeepValueMemberWithinLimit) {
  // kMaxDepth - 1 nested arrays plus the enclosing object come to exactly kMaxDepth, which reads;
  // one more array inside fails.
  std::string deep(json::kMaxDepth - 1, '[');
  deep += std::string(json::kMaxDepth - 1, ']');
  Message m;
  ASSERT_FALSE(json::read("{\"extra\":" + deep + "}", m));
  EXPECT_EQ(json::write(m.extra), deep);
  EXPECT_TRUE(json::read("{\"extra\":[" + deep + "]}", m));
}

}  // namespace

/*
 * Tests json::Value on its own. Numbers built from text keep that text, and asInt64 gives a value
 * only for plain integers within int64 range. set edits objects in place, and accessors used on
 * the wrong kind return empty or false.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <string>

#include "base/json.h"

namespace json = base::json;

namespace {

TEST(JsonValue, Int64OnlyForPlainIntegersInRange) {
  struct Case {
    std::string text;
    std::optional<int64_t> want;
  };
  const Case cases[] = {
      {"0", 0},
      {"-0", 0},
      {"42", 42},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.0", std::nullopt},
      {"1e2", std::nullopt},
  };
  for (const Case& c : cases) {
    auto v = json::Value::number(c.text);
    ASSERT_TRUE(v.ok()) << c.text;
    EXPECT_EQ(v->asInt64(), c.want) << c.text;
    EXPECT_EQ(v->numberText(), c.text);
  }
  // A string holding digits is not a number.
  EXPECT_EQ(json::Value("1").asInt64(), std::nullopt);
  for (const char* bad : {"", "01", "+1", "1.", "x", " 1"}) {
    EXPECT_FALSE(json::Value::number(bad).ok()) << bad;
  }
}

TEST(JsonValue, SetReplacesFirstAndDropsDuplicates) {
  auto v = json::parse(R"({"a":1,"b":2,"a":3})");
  ASSERT_TRUE(v.ok());
  // set replaces the first a, drops the later a:3 and appends c, leaving three members with a
  // first. On a null Value, set makes it an object.
  v->set("a", "x").set("c", true);
  EXPECT_EQ(json::write(*v), R"({"a":"x","b":2,"c":true})");
  EXPECT_EQ(v->members()[0].key, "a");
  EXPECT_EQ(v->members().size(), 3u);
  json::Value fresh;
  fresh.set("k", 1);
  EXPECT_EQ(fresh, json::Value::object({{"k", 1}}));
  EXPECT_EQ(fresh.find("missing"), nullptr);
  EXPECT_EQ(json::Value(1).find("k"), nullptr);
}

TEST(JsonValue, KindsAndAccessors) {
  EXPECT_TRUE(json::Value().isNull());
  EXPECT_TRUE(json::Value(nullptr).isNull());
  EXPECT_TRUE(json::Value(true).asBool());
  EXPECT_FALSE(json::Value(1).asBool());
  EXPECT_EQ(json::Value(7).kind(), json::Kind::kNumber);
  EXPECT_EQ(json::Value(std::string("s")).asString(), "s");
  EXPECT_EQ(json::Value(1).asString(), "");
  EXPECT_TRUE(json::Value("s").items().empty());
  EXPECT_NE(json::Value("1"), json::Value(1));
  // Equality compares kind and member order, so reordered objects differ.
  EXPECT_NE(json::Value::object({{"a", 1}, {"b", 2}}), json::Value::object({{"b", 2}, {"a", 1}}));
}

}  // namespace

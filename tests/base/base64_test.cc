#include "base/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(Base64, RoundTripsEveryTailLength) {
  std::string data;
  for (int i = 0; i < 300; ++i) data += static_cast<char>(i * 7);
  for (size_t n = 0; n <= data.size(); ++n) {
    std::string in = data.substr(0, n);
    std::string enc = base::base64::encode(in);
    EXPECT_EQ(enc.size(), base::base64::encodedSize(n));
    auto dec = base::base64::decode(enc);
    ASSERT_TRUE(dec.ok()) << n;
    EXPECT_EQ(*dec, in) << n;
  }
}

TEST(Base64, KnownVectors) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"f", "Zg=="},
      {"fo", "Zm8="},
      {"foo", "Zm9v"},
      {"foob", "Zm9vYg=="},
      {"fooba", "Zm9vYmE="},
      {"foobar", "Zm9vYmFy"},
      {"\xfb\xff", "+/8="},
  };
  for (const auto& [plain, enc] : cases) {
    EXPECT_EQ(base::base64::encode(plain), enc);
    auto dec = base::base64::decode(enc);
    ASSERT_TRUE(dec.ok()) << enc;
    EXPECT_EQ(*dec, plain);
  }
}

TEST(Base64, StrictDecodeRefusesNonCanonicalShapes) {
  const char* cases[] = {"Zg",    "Zg=",  "Zm9vY",  "Z===", "Zg==Zg==", "Zm=v",
                         "Zm9v ", "-_8=", "Zg==\n", "====", "Zm9\x80"};
  for (const char* c : cases) EXPECT_FALSE(base::base64::decode(c).ok()) << c;
  // Unused trailing bits are ignored.
  auto loose = base::base64::decode("Zh==");
  ASSERT_TRUE(loose.ok());
  EXPECT_EQ(*loose, "f");
}

TEST(Base64, LineBreaksSkippedOnlyWhenAsked) {
  EXPECT_FALSE(base::base64::decode("Zm9v\r\nYmFy").ok());
  auto dec = base::base64::decode("Zm9v\r\nYm\nFy\r", true);
  ASSERT_TRUE(dec.ok());
  EXPECT_EQ(*dec, "foobar");
  EXPECT_FALSE(base::base64::decode("Zm9v\tYmFy", true).ok());
}

TEST(Base64, DecodeToAppendsAndLeavesOutputAloneOnFailure) {
  const struct {
    const char* text;
    bool lineBreaks;
    const char* want;  // null: refused
  } cases[] = {
      {"Zm9v", false, "headfoo"},   {"Zm9v\r\nYg==", true, "headfoob"}, {"", false, "head"},
      {"Zm9vYm=y", false, nullptr},  // the bad quantum is the last one
      {"Zm=vYmFy", false, nullptr},  // a bad quantum before the last
  };
  for (const auto& c : cases) {
    std::string out = "head";
    base::Error e = base::base64::decodeTo(c.text, out, c.lineBreaks);
    EXPECT_EQ(!e, c.want != nullptr) << c.text;
    EXPECT_EQ(out, c.want ? c.want : "head") << c.text;
    // In place, by the same rules.
    std::string text = c.text;
    e = base::base64::decodeInPlace(text, c.lineBreaks);
    EXPECT_EQ(!e, c.want != nullptr) << c.text;
    if (c.want) {
      EXPECT_EQ("head" + text, c.want) << c.text;
    }
  }
}

TEST(Base64, DecodeInPlaceMatchesDecodeAtEveryLength) {
  std::string data;
  for (int i = 0; i < 100; ++i) data += static_cast<char>(i * 37 + 11);
  for (size_t n = 0; n <= data.size(); ++n) {
    std::string text = base::base64::encode(data.substr(0, n));
    ASSERT_FALSE(base::base64::decodeInPlace(text)) << n;
    EXPECT_EQ(text, data.substr(0, n)) << n;
  }
}

}  // namespace

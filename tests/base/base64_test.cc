#include "base/base64.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <string>
#include <string_view>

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

// Long inputs go through the block code where the processor has it; OpenSSL is the reference.
TEST(Base64, EncodeMatchesOpenSslAtEveryLengthAndOffset) {
  std::string data;
  uint32_t x = 12345;
  for (int i = 0; i < 260; ++i) {
    x = x * 1103515245 + 12345;
    data += static_cast<char>(x >> 24);
  }
  for (size_t from = 0; from < 4; ++from) {
    for (size_t n = 0; from + n <= data.size(); ++n) {
      const std::string_view in = std::string_view(data).substr(from, n);
      std::string want(base::base64::encodedSize(n) + 1, '\0');
      want.resize(static_cast<size_t>(
          EVP_EncodeBlock(reinterpret_cast<unsigned char*>(want.data()),
                          reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(n))));
      ASSERT_EQ(base::base64::encode(in), want) << from << " " << n;
    }
  }
}

void judgeEveryByte(const std::string& text, std::string_view alphabet) {
  for (size_t at = 0; at < text.size(); ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string t = text;
      t[at] = static_cast<char>(b);
      auto dec = base::base64::decode(t);
      const bool inAlphabet = alphabet.find(static_cast<char>(b)) != std::string_view::npos;
      const bool padding = b == '=' && at + 1 == t.size();
      ASSERT_EQ(dec.ok(), inAlphabet || padding) << at << " " << b;
      if (inAlphabet) {
        ASSERT_EQ(base::base64::encode(*dec), t) << at << " " << b;
      }
    }
  }
}

// Every byte value at every position of a long text: accepted exactly when it is in the
// alphabet (or is the final padding), and then decoded to the bytes that encode back to the
// text. The lengths reach each kind of block the processor has, and the scalar tail.
TEST(Base64, DecodeJudgesEveryByteAtEveryPosition) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (size_t length : {52, 72}) {
    std::string text;
    for (size_t i = 0; i < length; ++i) text += kAlphabet[(i * 29 + 3) % 64];
    SCOPED_TRACE(length);
    judgeEveryByte(text, kAlphabet);
  }
}

}  // namespace

#include "base/unicode.h"

#include <gtest/gtest.h>

namespace {

TEST(Unicode, LowerCasesBySimpleMapping) {
  const std::pair<const char*, const char*> cases[] = {
      {"GW.Example.COM", "gw.example.com"},
      {"\xc3\x84"
       "Bc",
       "\xc3\xa4"
       "bc"},                                    // U+00C4 -> U+00E4
      {"LOCALDOMA\xc4\xb0N", "localdomain"},     // U+0130 -> i
      {"\xe2\x84\xaa", "k"},                     // KELVIN SIGN -> k
      {"\xce\x91\xce\xa3", "\xce\xb1\xcf\x83"},  // Greek capitals
      {"\xf0\x90\x90\x80", "\xf0\x90\x90\xa8"},  // U+10400 -> U+10428
      {"\xff"
       "A\xc3",
       "\xff"
       "a\xc3"},  // invalid bytes stay as they are
      {"\xed\xa0\x80"
       "A",
       "\xed\xa0\x80"
       "a"},  // an encoded surrogate is invalid
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(base::unicode::toLower(in), out) << in;
}

}  // namespace

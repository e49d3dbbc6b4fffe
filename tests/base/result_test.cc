/*
 * Checks the error chain: an error can wrap a cause through a custom ErrorInfo, text joins the
 * levels with ': ', is() matches a cause by identity rather than text, and as<T>() finds a level
 * of a given type. Result<T> holds either a value or an error.
 */
#include "base/result.h"

#include <gtest/gtest.h>

namespace {

// Puts a code in front of its cause's text and exposes that cause so the chain can be walked
// through it.
class CodedError final : public base::ErrorInfo {
 public:
  CodedError(std::string code, base::Error cause)
      : code_(std::move(code)), cause_(std::move(cause)) {}
  std::string text() const override { return code_ + ": " + cause_.text(); }
  const base::Error* cause() const override { return &cause_; }
  const std::string& code() const { return code_; }

 private:
  std::string code_;
  base::Error cause_;
};

}  // namespace

TEST(Result, ChainIsSearchableByIdentityAndType) {
  const base::Error root = base::Error::make("signaling write failed");
  base::Error coded(std::make_shared<CodedError>("SDK_X", root));
  base::Error outer = base::Error::wrap("dial", coded);
  EXPECT_EQ(outer.text(), "dial: SDK_X: signaling write failed");
  EXPECT_TRUE(outer.is(root));
  EXPECT_FALSE(outer.is(base::Error::make("signaling write failed")));  // identity, not text
  ASSERT_NE(outer.as<CodedError>(), nullptr);
  EXPECT_EQ(outer.as<CodedError>()->code(), "SDK_X");
  EXPECT_EQ(root.as<CodedError>(), nullptr);
}

TEST(Result, HoldsValueOrError) {
  base::Result<int> good = 7;
  base::Result<int> bad = base::Error::make("no");
  ASSERT_TRUE(good.ok());
  EXPECT_EQ(*good, 7);
  EXPECT_FALSE(good.error());
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().text(), "no");
}

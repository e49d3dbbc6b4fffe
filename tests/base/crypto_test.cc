/*
 * Checks SHA-256 against the standard digests of the empty string and "abc", printed as lowercase
 * hex, and that random byte requests return the asked length, with two 32-byte draws differing and
 * a zero-length request succeeding empty.
 */
#include "base/crypto.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

std::string hex(const base::crypto::Sha256Digest& d) {
  std::string out;
  // Two hex digits plus the terminator that snprintf writes.
  char buf[3];
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

TEST(Crypto, Sha256KnownVectors) {
  EXPECT_EQ(hex(base::crypto::sha256("")),
            "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(hex(base::crypto::sha256("abc")),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(Crypto, RandomBytesHaveTheAskedLengthAndDiffer) {
  auto a = base::crypto::randomBytes(32);
  auto b = base::crypto::randomBytes(32);
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_EQ(a->size(), 32u);
  EXPECT_NE(*a, *b);
  auto empty = base::crypto::randomBytes(0);
  ASSERT_TRUE(empty.ok());
  EXPECT_TRUE(empty->empty());
}

}  // namespace

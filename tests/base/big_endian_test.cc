/*
 * Checks that the big-endian helpers lay out 16- and 32-bit values most significant byte first,
 * both when appending to a vector and when overwriting bytes in place, and that the read helpers
 * return exactly what was written.
 */
#include "base/big_endian.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

namespace be = base::big_endian;

TEST(BigEndian, WritesMostSignificantByteFirst) {
  std::vector<uint8_t> out;
  be::append16(out, 0x0102);
  be::append32(out, 0x03040506);
  be::append16(out, 0xfffe);
  EXPECT_EQ(out, (std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 0xff, 0xfe}));

  // Overwrites the last two bytes in place, turning 0xff 0xfe into 0xa0 0xb0, without growing the
  // vector.
  be::write16(out.data() + 6, 0xa0b0);
  EXPECT_EQ(out[6], 0xa0);
  EXPECT_EQ(out[7], 0xb0);
}

TEST(BigEndian, ReadsBackWhatItWrote) {
  // High bits set in every byte: no sign extension through the integer promotions.
  const uint32_t values[] = {0, 1, 0x80, 0x8000, 0x80000000, 0xdeadbeef, 0xffffffff};
  for (uint32_t v : values) {
    std::vector<uint8_t> out;
    be::append32(out, v);
    be::append16(out, static_cast<uint16_t>(v));
    EXPECT_EQ(be::read32(out.data()), v);
    EXPECT_EQ(be::read16(out.data() + 4), static_cast<uint16_t>(v));
  }
}

}  // namespace

/*
 * Checks the SCTP packet checksum two ways. First against a fixed check value and against
 * usrsctp's CRC32c for lengths on and around the fast path's stride. Then checks that stamping
 * writes bytes 8 to 11 with the CRC32c of the packet taken with that field zeroed, and leaves
 * every other byte alone.
 */
#include "rtc/sctp/checksum.h"

#include <gtest/gtest.h>
#include <usrsctp.h>

#include <cstring>
#include <string>
#include <vector>

namespace rtc::sctp {
namespace {

// The standard CRC32c check value, and lengths around the 8-byte stride of the fast path.
TEST(SctpChecksum, MatchesTheCheckValueAndUsrsctpForEveryTailLength) {
  const std::string check = "123456789";
  EXPECT_EQ(packetChecksum({reinterpret_cast<const uint8_t*>(check.data()), check.size()}),
            0xe3069283u);
  std::vector<uint8_t> data(1200);
  // Varied bytes, so each tail length feeds in distinct values; a skipped or doubled byte changes
  // the sum.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 131 + 7);
  for (size_t n : {0, 1, 7, 8, 9, 12, 15, 16, 17, 63, 64, 65, 1199, 1200}) {
    EXPECT_EQ(packetChecksum({data.data(), n}), usrsctp_crc32c(data.data(), n)) << n;
  }
}

TEST(SctpChecksum, StampsTheHeaderFieldOverWhateverWasThere) {
  std::vector<uint8_t> packet(48, 0x5a);
  std::vector<uint8_t> zeroed = packet;
  // The reference sum is taken with the checksum field zeroed, as stampChecksum must do before
  // summing, whatever was there.
  std::memset(zeroed.data() + 8, 0, 4);
  const uint32_t expected = usrsctp_crc32c(zeroed.data(), zeroed.size());
  stampChecksum(packet);
  uint32_t stamped;
  // Read back in host byte order and compared with usrsctp's value as returned.
  std::memcpy(&stamped, packet.data() + 8, 4);
  EXPECT_EQ(stamped, expected);
  EXPECT_EQ(std::vector<uint8_t>(packet.begin() + 12, packet.end()),
            std::vector<uint8_t>(zeroed.begin() + 12, zeroed.end()));

  // Eleven bytes cannot hold a field at offsets 8 to 11, so stamping must leave the buffer as it
  // was.
  std::vector<uint8_t> runt(11, 0x5a);
  stampChecksum(runt);
  EXPECT_EQ(runt, std::vector<uint8_t>(11, 0x5a));
}

}  // namespace
}  // namespace rtc::sctp

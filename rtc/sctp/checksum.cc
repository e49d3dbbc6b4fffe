/*
 * Computes the SCTP CRC32c with the SSE4.2 instruction on x86-64 CPUs that have it, and with
 * usrsctp's code otherwise; stampChecksum zeroes the header field, computes and stores the sum.
 */
#include "rtc/sctp/checksum.h"

#include <usrsctp.h>

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

namespace rtc::sctp {
namespace {

constexpr size_t kChecksumOffset = 8;  // after the ports and the verification tag
constexpr size_t kCommonHeaderSize = 12;

#if defined(__x86_64__)
// Eight bytes per instruction, then the tail byte by byte: 13 bytes take one 8-byte step and five
// 1-byte steps. The sum starts at all ones and is inverted at the end.
__attribute__((target("sse4.2"))) uint32_t crc32cHardware(const uint8_t* p, size_t n) {
  uint64_t crc = 0xffffffffu;
  while (n >= 8) {
    uint64_t word;
    std::memcpy(&word, p, 8);
    crc = _mm_crc32_u64(crc, word);
    p += 8;
    n -= 8;
  }
  auto c = static_cast<uint32_t>(crc);
  while (n-- > 0) c = _mm_crc32_u8(c, *p++);
  return ~c;
}

bool haveHardwareCrc() {
  // Checked once, on the first call.
  static const bool kHave = __builtin_cpu_supports("sse4.2");
  return kHave;
}
#endif

}  // namespace

uint32_t packetChecksum(std::span<const uint8_t> packet) {
#if defined(__x86_64__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
  // The field holds the final CRC least significant byte first: native order here.
  if (haveHardwareCrc()) return crc32cHardware(packet.data(), packet.size());
#endif
  return usrsctp_crc32c(const_cast<uint8_t*>(packet.data()), packet.size());
}

void stampChecksum(std::span<uint8_t> packet) {
  // Under 12 bytes there is no checksum field to fill.
  if (packet.size() < kCommonHeaderSize) return;
  // The sum is taken over the packet with this field zero.
  std::memset(packet.data() + kChecksumOffset, 0, 4);
  const uint32_t sum = packetChecksum(packet);
  std::memcpy(packet.data() + kChecksumOffset, &sum, 4);
}

}  // namespace rtc::sctp

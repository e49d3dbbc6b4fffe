// The SCTP packet checksum (CRC32c), computed here rather than by usrsctp: the hardware
// instruction is several times faster than usrsctp's table-driven code, and every byte
// of a bulk transfer passes through it once.
#pragma once

#include <cstdint>
#include <span>

namespace rtc::sctp {

// The CRC32c of `packet`, as the four bytes to store in the header's checksum field
// (copy it there with memcpy). The field must be zero while this runs.
uint32_t packetChecksum(std::span<const uint8_t> packet);

// Fills in the checksum field of an outgoing packet (a no-op for runts).
void stampChecksum(std::span<uint8_t> packet);

}  // namespace rtc::sctp

// Network byte order for the binary wire formats (STUN, TURN ChannelData, DCEP): reads from
// a byte pointer the caller has bounds-checked, and writes appended to a buffer or in place.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace base::big_endian {

inline uint16_t read16(const uint8_t* p) {
  return static_cast<uint16_t>(p[0] << 8 | p[1]);
}

inline uint32_t read32(const uint8_t* p) {
  return uint32_t{read16(p)} << 16 | read16(p + 2);
}

inline void write16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

inline void append16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

inline void append32(std::vector<uint8_t>& out, uint32_t v) {
  append16(out, static_cast<uint16_t>(v >> 16));
  append16(out, static_cast<uint16_t>(v));
}

}  // namespace base::big_endian

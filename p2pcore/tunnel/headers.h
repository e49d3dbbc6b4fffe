// Limits on the header maps that cross the tunnel in either direction.
#pragma once

#include "p2pcore/tunnel/pending.h"

namespace p2pcore {

inline constexpr size_t kMaxHeaderNames = 128;
inline constexpr size_t kMaxHeaderValues = 256;
inline constexpr size_t kMaxHeaderBytes = 65536;

// At most 128 names, each non-empty, free of CR and LF and with at least one value; values
// free of CR and LF; at most 256 values and 65,536 bytes of names and values in all.
bool validHeaders(const HeaderMap& headers);

// validHeaders, and each name an HTTP token and each value free of control characters other
// than HTAB: the device's response headers reach the host, whose HTTP header functions refuse
// anything else.
bool validResponseHeaders(const HeaderMap& headers);

// A map of its own: later changes to either map never show in the other.
inline HeaderMap cloneHeaders(const HeaderMap& headers) {
  return headers;
}

}  // namespace p2pcore

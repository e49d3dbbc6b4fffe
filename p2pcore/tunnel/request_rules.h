// Small rules of request sending: the methods the tunnel carries, the request target sent as
// the frame's "path", request IDs and the DataChannel send-buffer budget.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "base/url.h"

namespace p2pcore {

// GET, HEAD, POST, PUT, PATCH, DELETE or OPTIONS, exactly as written.
bool allowedMethod(std::string_view method);

// The URL's escaped path ("/" when it has none), then "?" and the raw query when the URL has a
// query, even an empty one.
std::string requestTarget(const base::url::Url& url);

// 16 random bytes as 32 lower-case hexadecimal digits.
base::Result<std::string> newRequestId();

// Whether a frame of `size` bytes may join `buffered` bytes already queued without passing
// `limit`.
inline bool fitsDataChannelBuffer(uint64_t buffered, uint64_t limit, uint64_t size) {
  return buffered <= limit && size <= limit - buffered;
}

}  // namespace p2pcore

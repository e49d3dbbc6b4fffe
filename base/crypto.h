// SHA-256 and a cryptographic random source (OpenSSL).
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"

namespace base::crypto {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest sha256(std::string_view data);

// `n` bytes from the operating system's cryptographic random source.
Result<std::string> randomBytes(size_t n);

}  // namespace base::crypto

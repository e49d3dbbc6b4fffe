#pragma once

#include <cstdint>
#include <string_view>

namespace sidecar {

inline constexpr std::string_view programName = "quillop-connectivity-sidecar";
inline constexpr std::string_view versionText = "1.3.0-tamsik.1";
// The IPC protocol version: requests must carry it, responses always do.
inline constexpr int64_t ipcProtocolVersion = 1;

}  // namespace sidecar

/*
 * The program name, the version text and the IPC protocol version taken from the ticket envelope.
 */
#pragma once

#include <cstdint>
#include <string_view>

#include "ticket/envelope.h"

namespace sidecar {

inline constexpr std::string_view kProgramName = "quillop-connectivity-sidecar";
inline constexpr std::string_view kVersionText = "1.3.0-tamsik.1";
using ticket::kIpcProtocolVersion;

}  // namespace sidecar

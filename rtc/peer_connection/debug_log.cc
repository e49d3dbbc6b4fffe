/*
 * Writes printf-style trace lines to standard error when QC_RTC_DEBUG is set, each stamped with
 * milliseconds since static initialisation.
 */
#include "rtc/peer_connection/debug_log.h"

#include <chrono>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>

namespace rtc {
namespace {
const auto kStart = std::chrono::steady_clock::now();
}

bool debugEnabled() {
  // Read once, so setting the variable later has no effect.
  static const bool kOn = std::getenv("QC_RTC_DEBUG") != nullptr;
  return kOn;
}

void debugLog(const char* format, ...) {
  if (!debugEnabled()) return;
  char line[512];
  va_list args;
  va_start(args, format);
  // Longer lines are cut to 511 characters.
  std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - kStart).count();
  std::fprintf(stderr, "[rtc %9.3f ms] %s\n", ms, line);
}

}  // namespace rtc

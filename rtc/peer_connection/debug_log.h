// Developer tracing of a peer connection's milestones on standard error, off unless the
// environment sets QC_RTC_DEBUG. Lines carry states and candidate types only, never
// credentials or keys.
#pragma once

namespace rtc {

bool debugEnabled();
// printf-style; a no-op unless enabled.
void debugLog(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace rtc

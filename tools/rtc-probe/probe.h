// One end of an rtc-probe run: negotiates over standard input and output, then the
// offerer sends its bytes and the answerer echoes them.
#pragma once

#include <chrono>

#include "tools/rtc-probe/options.h"

namespace probe {

using Clock = std::chrono::steady_clock;

// Runs the probe and writes its report (or error) as the last line on standard error.
// Returns the exit status.
int run(const Options& options, Clock::time_point processStart);

}  // namespace probe

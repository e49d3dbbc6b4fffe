// rtc-probe's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"

namespace probe {

struct Options {
  bool offer = true;  // --role offer|answer
  std::vector<std::string> iceServers;
  std::string username;
  std::string credential;
  bool relayOnly = false;
  uint64_t bytes = 0;
  // 0: 64 KiB, or the remote's max-message-size when that is smaller.
  uint64_t messageSize = 0;
  int64_t timeoutMs = 30000;
  // The offerer waits this long after the channel opens before it sends (for measuring an
  // idle connection).
  int64_t holdMs = 0;
};

base::Result<Options> parseOptions(const std::vector<std::string>& args);

}  // namespace probe

// The sidecar's command line and its start-up checks.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace sidecar {

struct CommandOptions {
  bool showVersion = false;
  std::string gatewayHost;
  std::string iceHost;
  int64_t directConnectTimeoutMs = 8000;
};

// What start-up decided when the process does not go on to serve: the exit status and
// what to write to standard output and standard error before exiting.
struct StartUpExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses `args` (without the program name) and runs the start-up checks in order. Returns
// the options when the process should serve, or how it should exit.
std::variant<CommandOptions, StartUpExit> startUp(const std::vector<std::string>& args);

}  // namespace sidecar

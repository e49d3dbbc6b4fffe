// The simulator's command line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/quillop-device-sim/mint.h"

namespace devsim {

struct Options {
  std::string listenAddress = "0.0.0.0";
  uint16_t listenPort = 443;
  std::string certFile;
  std::string keyFile;
  std::string gatewayHost;                   // the host name written into signaling URLs
  std::vector<std::string> iceUrls;          // stun:, turn: and turns: URLs
  std::vector<std::string> deviceAddresses;  // host candidates of the device; all when empty
  std::string forwardTo;                     // http://127.0.0.1:PORT for paths outside /sim/
  std::string logFile;                       // JSON lines; standard error when empty
  bool control = false;
  bool printConnectLine = false;
  MintDefaults defaults;
  MintRequest printed;  // what --print-connect-line mints
};

// Environment variable that may hold the TURN shared secret.
inline constexpr const char* kTurnSecretEnv = "QUILLOP_SIM_TURN_SECRET";

// Parses the arguments (without the program name). Fails with base::flags::errHelp() when
// help was asked for, or with a one-line message. `usage` receives the usage text.
base::Result<Options> parseOptions(const std::vector<std::string>& args, std::string& usage);

}  // namespace devsim

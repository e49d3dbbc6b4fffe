/*
 * Declares the four flags, parses `args`, and turns each start-up outcome into either the options
 * to serve with or an exit status with its output.
 */
#include "cmd/quillop-connectivity-sidecar/command_line.h"

#include "base/flags.h"
#include "cmd/quillop-connectivity-sidecar/version.h"

namespace sidecar {

std::variant<CommandOptions, StartUpExit> startUp(const std::vector<std::string>& args) {
  CommandOptions options;
  base::flags::FlagSet flags{std::string(kProgramName)};
  flags.addSwitch("version", &options.showVersion, false, "print version and exit");
  flags.addString("gateway-host", &options.gatewayHost, "", "trusted signaling host");
  flags.addString("ice-host", &options.iceHost, "", "trusted ICE host");
  flags.addInteger("direct-connect-timeout-ms", &options.directConnectTimeoutMs, 8000,
                   "Direct-only attempt budget in milliseconds (2000..8000); does not change "
                   "TURN or overall timeout");

  auto rest = flags.parse(args);
  if (!rest) {
    // Help is not a failure: it exits with status 0 and writes the usage to standard error.
    if (rest.error().is(base::flags::errHelp())) return StartUpExit{0, "", flags.usage()};
    // The parser's message and usage, then the message once more on its own.
    const std::string message = rest.error().text() + "\n";
    return StartUpExit{2, "", message + flags.usage() + message};
  }
  if (!rest->empty()) return StartUpExit{2, "", "unexpected positional arguments\n"};
  // The range check runs before --version, so a budget of 1500 exits with status 2 even when
  // --version is given.
  if (options.directConnectTimeoutMs < 2000 || options.directConnectTimeoutMs > 8000) {
    return StartUpExit{2, "", "--direct-connect-timeout-ms must be between 2000 and 8000\n"};
  }
  // Version comes before the host check, so it needs no hosts.
  if (options.showVersion) {
    return StartUpExit{0,
                       std::string(kProgramName) + " " + std::string(kVersionText) +
                           " protocol=" + std::to_string(kIpcProtocolVersion) + "\n",
                       ""};
  }
  // Neither host has a default: both must be named to serve.
  if (options.gatewayHost.empty() || options.iceHost.empty()) {
    return StartUpExit{2, "", "--gateway-host and --ice-host are required\n"};
  }
  return options;
}

}  // namespace sidecar

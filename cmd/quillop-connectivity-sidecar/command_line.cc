#include "cmd/quillop-connectivity-sidecar/command_line.h"

#include "base/flags.h"
#include "cmd/quillop-connectivity-sidecar/version.h"

namespace sidecar {

std::variant<commandOptions, startUpExit> startUp(const std::vector<std::string>& args) {
  commandOptions options;
  base::flags::FlagSet flags{std::string(programName)};
  flags.addSwitch("version", &options.showVersion, false, "print version and exit");
  flags.addString("gateway-host", &options.gatewayHost, "", "trusted signaling host");
  flags.addString("ice-host", &options.iceHost, "", "trusted ICE host");
  flags.addInteger("direct-connect-timeout-ms", &options.directConnectTimeoutMS, 8000,
                   "Direct-only attempt budget in milliseconds (2000..8000); does not change "
                   "TURN or overall timeout");

  auto rest = flags.parse(args);
  if (!rest) {
    if (rest.error().is(base::flags::errHelp())) return startUpExit{0, "", flags.usage()};
    // The parser's message and usage, then the message once more on its own.
    const std::string message = rest.error().text() + "\n";
    return startUpExit{2, "", message + flags.usage() + message};
  }
  if (!rest->empty()) return startUpExit{2, "", "unexpected positional arguments\n"};
  if (options.directConnectTimeoutMS < 2000 || options.directConnectTimeoutMS > 8000) {
    return startUpExit{2, "", "--direct-connect-timeout-ms must be between 2000 and 8000\n"};
  }
  if (options.showVersion) {
    return startUpExit{0,
                       std::string(programName) + " " + std::string(versionText) +
                           " protocol=" + std::to_string(ipcProtocolVersion) + "\n",
                       ""};
  }
  if (options.gatewayHost.empty() || options.iceHost.empty()) {
    return startUpExit{2, "", "--gateway-host and --ice-host are required\n"};
  }
  return options;
}

}  // namespace sidecar

#include <string>
#include <variant>
#include <vector>

#include "cmd/quillop-connectivity-sidecar/command_line.h"
#include "cmd/quillop-connectivity-sidecar/os/console.h"
#include "cmd/quillop-connectivity-sidecar/process_loop.h"
#include "ticket/trusted_hosts.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto decided = sidecar::startUp(args);
  if (auto* exit = std::get_if<sidecar::StartUpExit>(&decided)) {
    sidecar::writeStandardOutput(exit->out);
    sidecar::writeStandardError(exit->err);
    return exit->status;
  }
  const auto& options = std::get<sidecar::CommandOptions>(decided);
  ticket::storeTrustedHosts(options.gatewayHost, options.iceHost);
  return sidecar::serve(options);
}

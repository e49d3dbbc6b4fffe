#include <string>
#include <variant>
#include <vector>

#include "cmd/quillop-connectivity-sidecar/command_line.h"
#include "cmd/quillop-connectivity-sidecar/console.h"
#include "cmd/quillop-connectivity-sidecar/process_loop.h"
#include "cmd/quillop-connectivity-sidecar/trusted_hosts.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto decided = sidecar::startUp(args);
  if (auto* exit = std::get_if<sidecar::startUpExit>(&decided)) {
    sidecar::writeStandardOutput(exit->out);
    sidecar::writeStandardError(exit->err);
    return exit->status;
  }
  const auto& options = std::get<sidecar::commandOptions>(decided);
  sidecar::storeTrustedHosts(options.gatewayHost, options.iceHost);
  return sidecar::serve(options);
}

#include <chrono>
#include <string>
#include <variant>
#include <vector>

#include "cmd/quillop-connectivity-sidecar/command_line.h"
#include "cmd/quillop-connectivity-sidecar/os/console.h"
#include "cmd/quillop-connectivity-sidecar/process_loop.h"
#include "p2pcore/platform/dial_platform.h"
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
  const int status = sidecar::serve(options);
  // Every session is closed, but a connection that ended from its own callback may still be
  // releasing it on that thread; OpenSSL and usrsctp must not tear down under it at exit.
  p2pcore::waitForStackThreads(std::chrono::seconds(2));
  return status;
}

// quillop-ticket-check --gateway-host HOST --ice-host HOST
//
// Reads one connect request line on standard input, exactly as a host sends it to the
// sidecar, and prints whether the sidecar would accept it before touching the network, and
// if not, the code it would answer and the core's reason. Exit status: 0 valid, 1 refused,
// 2 usage error. Connect tokens and TURN credentials are never printed.
#include <cstdio>
#include <iostream>
#include <string>
#include <vector>

#include "base/flags.h"
#include "tools/quillop-ticket-check/ticket_check.h"

namespace {

constexpr int kUsageError = 2;

int usageError(const base::flags::FlagSet& flags, const std::string& message) {
  std::cerr << message << "\n" << flags.usage();
  return kUsageError;
}

}  // namespace

int main(int argc, char** argv) {
  base::flags::FlagSet flags("quillop-ticket-check");
  std::string gatewayHost, iceHost;
  flags.addString("gateway-host", &gatewayHost, "", "trusted gateway (signaling) host");
  flags.addString("ice-host", &iceHost, "", "trusted STUN/TURN host");
  auto rest = flags.parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!rest.ok()) {
    if (rest.error().is(base::flags::errHelp())) {
      std::cout << flags.usage();
      return 0;
    }
    return usageError(flags, rest.error().text());
  }
  if (!rest->empty()) return usageError(flags, "unexpected argument: " + rest->front());
  if (gatewayHost.empty() || iceHost.empty()) {
    return usageError(flags, "--gateway-host and --ice-host are required");
  }

  std::string line;
  if (!std::getline(std::cin, line)) {
    return usageError(flags, "expected one connect request line on standard input");
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();

  ticketcheck::Verdict v = ticketcheck::check(line, gatewayHost, iceHost);
  std::cout << ticketcheck::format(v) << "\n" << std::flush;
  return v.valid ? 0 : 1;
}

// rtc-probe: can these two machines reach each other, how, and how fast. Signaling frames
// travel on standard input and output; the report is the last line on standard error.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/json.h"
#include "tools/rtc-probe/options.h"
#include "tools/rtc-probe/probe.h"

int main(int argc, char** argv) {
  const auto start = probe::Clock::now();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto options = probe::parseOptions(args);
  int status;
  if (!options.ok()) {
    base::json::Value v;
    v.set("error", options.error().text());
    std::fprintf(stderr, "%s\n", base::json::write(v).c_str());
    status = 1;
  } else {
    status = probe::run(*options, start);
  }
  std::fflush(stdout);
  std::fflush(stderr);
  // The input reader may be blocked on a read and the SCTP stack keeps threads of its
  // own: leave without running static destructors under them.
  std::_Exit(status);
}

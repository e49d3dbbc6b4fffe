// Why the sidecar would refuse a connect request line, found by running the sidecar's own
// checks up to the point where it would touch the network.
#pragma once

#include <string>
#include <string_view>

namespace ticketcheck {

struct Verdict {
  bool valid = false;
  std::string code;   // the code the sidecar would answer
  std::string cause;  // the core's cause text; empty where the refusal has none
};

// Envelope checks, the connect checks of the sidecar, the core client of the binding's
// profile, then the core's request checks and ticket validation. Reserves nothing.
Verdict check(std::string_view line, const std::string& gatewayHost, const std::string& iceHost);

// One JSON line: {"valid":true} or {"code":...,"cause":...,"valid":false} (no "cause" when
// empty), without a line feed.
std::string format(const Verdict& v);

}  // namespace ticketcheck

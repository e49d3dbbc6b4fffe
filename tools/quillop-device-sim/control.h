// The machine interface for tests and scripts: JSON lines on standard input, one answer line
// each on standard output.
//   {"op":"mint", <MintRequest members>}  ->  {"ok":true,"connectLine":"...","sessionId":...,
//                                              "streamId":...}
//   {"op":"quit"}                          ->  {"ok":true}, then the simulator exits
// A refused order is answered {"ok":false,"error":"..."}.
#pragma once

#include <string>

#include "tools/quillop-device-sim/event_log.h"
#include "tools/quillop-device-sim/mint.h"
#include "tools/quillop-device-sim/streams.h"

namespace devsim {

struct ControlAnswer {
  std::string line;  // without a line feed
  bool quit = false;
};

// Mints into `streams` and logs the new stream (without secrets).
ControlAnswer handleControlLine(const std::string& line, const Minter& minter, StreamTable& streams,
                                EventLog& log);

// Adds a minted ticket's stream to `streams` and logs it; shared with --print-connect-line.
void registerMinted(const Minted& minted, StreamTable& streams, EventLog& log);

}  // namespace devsim

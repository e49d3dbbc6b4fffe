// The process's standard streams. The OS-specific part lives in console_<os>.cc.
#pragma once

#include <memory>
#include <string_view>

#include "cmd/quillop-connectivity-sidecar/line_reader.h"

namespace sidecar {

// Standard input that another thread can close: closing makes a read that is waiting, and
// every later read, fail at once, even where closing the descriptor would not wake it.
class ConsoleInput : public InputSource {
 public:
  static base::Result<std::unique_ptr<ConsoleInput>> standardInput();
  // Safe from any thread, any number of times.
  virtual void close() = 0;
};

// Writes all of `data` to standard output. A failure (the host closed its end, for one)
// loses the data and is otherwise ignored. False once standard output has been abandoned:
// the data may then be lost in part or whole.
bool writeStandardOutput(std::string_view data);

// Gives up on standard output: a write waiting for the host to read returns at once, and
// so does every later one. For a shutdown that must not hang on a host that stopped
// reading. Safe from any thread, any number of times.
void abandonStandardOutput();

// Writes all of `data` to standard error, ignoring failures.
void writeStandardError(std::string_view data);

}  // namespace sidecar

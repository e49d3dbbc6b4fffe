// The line-oriented request loop and the life of the serving process around it.
#pragma once

#include <cstddef>
#include <functional>
#include <string_view>

#include "cmd/quillop-connectivity-sidecar/command_line.h"
#include "cmd/quillop-connectivity-sidecar/line_reader.h"
#include "cmd/quillop-connectivity-sidecar/server.h"

namespace sidecar {

// The longest request line that is answered; longer ones end the loop.
inline constexpr size_t kMaxRequestLine = 24 * 1024 * 1024;

// Reads lines from `input` and answers each, in order, through `write`. Answers to lines that
// were already read together are written together; an answer is never held while the loop
// waits for input or on the network. A call of `write` may hold several lines or part of a
// long one. Returns when input ends or fails, a line is too long or not a decodable envelope
// (nothing is answered for that line), or when `write` returns false (the output was given
// up: no request is read after that).
void runLoop(Server& srv, InputSource& input, const std::function<bool(std::string_view)>& write);

// Serves standard input and output until the loop ends or a signal arrives, closes every
// session and returns the exit status.
int serve(const CommandOptions& options);

}  // namespace sidecar

// One answer line: a JSON object and, for a request that was carried, the response body that
// its "body_base64" member holds. The body stays bytes until the line is written and is then
// encoded piece by piece, so the whole Base64 text of a large body never exists at once.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/json.h"

namespace sidecar {

// Base64 of a body goes to `emit` in pieces of this many bytes; the last may be shorter.
inline constexpr size_t kBodyPieceBytes = 128 * 1024;

struct Answer {
  Answer(base::json::Value doc) : doc(std::move(doc)) {}  // NOLINT: every plain answer
  Answer(base::json::Value doc, std::string body) : doc(std::move(doc)), body(std::move(body)) {}

  // With a body, an object of at least one member, whose keys all sort after "body_base64".
  base::json::Value doc;
  std::optional<std::string> body;
};

// Writes `answer` (no newline) as base::json::writeValue writes a tree: the text gathers at the
// end of `buffer`, and a long string goes to `emit` where it lies. A body longer than one piece
// is emitted piece by piece, after `buffer` up to its opening quote; `buffer` then holds what
// follows the last piece for the caller to write.
void writeAnswer(const Answer& answer, std::string& buffer,
                 const std::function<void(std::string_view)>& emit);

// The whole line, without its newline.
std::string answerText(const Answer& answer);

}  // namespace sidecar

#include "cmd/quillop-connectivity-sidecar/answer.h"

#include "base/base64.h"

namespace sidecar {

namespace {

// Bytes of body per piece: a multiple of three, so the pieces' Base64 joins without padding.
constexpr size_t kBodyPieceInput = kBodyPieceBytes / 4 * 3;
static_assert(kBodyPieceInput % 3 == 0 && kBodyPieceInput / 3 * 4 == kBodyPieceBytes);

// Other strings this long go to `emit` from the answer itself.
constexpr size_t kPassThrough = 64 * 1024;

}  // namespace

void writeAnswer(const Answer& answer, std::string& buffer,
                 const std::function<void(std::string_view)>& emit) {
  if (!answer.body) {
    base::json::writeValue(answer.doc, buffer, kPassThrough, emit);
    return;
  }
  // "body_base64" sorts before every other member, so it opens the object.
  buffer += R"({"body_base64":")";
  std::string_view body = *answer.body;
  if (body.size() > kBodyPieceInput) {
    emit(buffer);
    buffer.clear();
    // Each piece is encoded where it is written from, while it is still in the cache.
    while (body.size() > kBodyPieceInput) {
      base::base64::encodeTo(body.substr(0, kBodyPieceInput), buffer);
      emit(buffer);
      buffer.clear();
      body.remove_prefix(kBodyPieceInput);
    }
  }
  base::base64::encodeTo(body, buffer);
  buffer += '"';
  // The rest of the object, written whole into `buffer` so that its '{' is still there to
  // become the comma after the body.
  const size_t open = buffer.size();
  base::json::appendValue(buffer, answer.doc);
  buffer[open] = ',';
}

std::string answerText(const Answer& answer) {
  std::string line, buffer;
  writeAnswer(answer, buffer, [&line](std::string_view piece) { line += piece; });
  return line + buffer;
}

}  // namespace sidecar

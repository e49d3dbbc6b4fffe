// One DataChannel message from an untrusted device read as a tunnel response frame, and its
// Base64 body decoded the three ways the tunnel and the process use: the same bytes or the
// same refusal each time. The whole response assembly is http_response_fuzz.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "p2pcore/tunnel/frames.h"

namespace {

void checkBase64(std::string_view text, bool skipLineBreaks) {
  auto plain = base::base64::decode(text, skipLineBreaks);
  std::string appended = "prefix";
  base::Error toErr = base::base64::decodeTo(text, appended, skipLineBreaks);
  std::string inPlace(text);
  base::Error inPlaceErr = base::base64::decodeInPlace(inPlace, skipLineBreaks);
  if (plain.ok() != !toErr || plain.ok() != !inPlaceErr) std::abort();
  if (!plain.ok()) {
    if (appended != "prefix") std::abort();  // left as it was
    return;
  }
  if (appended != "prefix" + *plain || inPlace != *plain) std::abort();
  if (!skipLineBreaks && base::base64::encode(*plain).size() != text.size()) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view message(reinterpret_cast<const char*>(data), size);
  auto frame = p2pcore::decodeResponseFrame(message);
  if (frame.ok()) {
    checkBase64(frame->bodyBase64Text(), false);
    checkBase64(frame->bodyBase64Text(), true);
  }
  checkBase64(message, false);
  checkBase64(message, true);
  return 0;
}

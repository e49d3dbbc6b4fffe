// Signaling messages from an untrusted gateway: decoding never fails hard, and a decoded frame
// written back reads as the same frame.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "p2pcore/signaling/frames.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto frame = p2pcore::decodeSignalFrame(text);
  if (!frame.ok()) return 0;
  const std::string written = p2pcore::encodeSignalFrame(*frame);
  // Escapes can push a frame that fitted past the message limit.
  if (written.size() > p2pcore::kMaxSignalMessage) return 0;
  auto again = p2pcore::decodeSignalFrame(written);
  if (!again.ok() || p2pcore::encodeSignalFrame(*again) != written) std::abort();
  return 0;
}

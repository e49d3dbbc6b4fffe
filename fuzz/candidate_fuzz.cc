// Candidate lines and ICE server URLs from untrusted text.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "rtc/ice/candidate.h"
#include "rtc/ice/ice_server.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto c = rtc::ice::parseCandidate(text); c.ok()) {
    // Formatting what parsed gives a line that parses back to the same candidate.
    auto again = rtc::ice::parseCandidate(rtc::ice::formatCandidate(*c));
    if (!again.ok() || !(*again == *c)) std::abort();
  }
  (void)rtc::ice::parseServerUrl(text);
  return 0;
}

// DataChannel control messages arrive from the peer on any stream.
#include <cstddef>
#include <cstdint>
#include <span>

#include "rtc/datachannel/dcep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Arbitrary bytes are parsed as a control message, and only a parsed open message gets the
  // checks below.
  auto msg = rtc::dcep::parse(std::span<const uint8_t>(data, size));
  if (msg.ok() && msg->open) {
    // A label or protocol longer than its limit means the parser accepted a field it should
    // refuse, and the trap reports that.
    if (msg->open->label.size() > rtc::dcep::kMaxLabelBytes ||
        msg->open->protocol.size() > rtc::dcep::kMaxProtocolBytes) {
      __builtin_trap();
    }
    (void)msg->open->ordered();
    (void)msg->open->maxRetransmits();
    (void)msg->open->maxLifetimeMs();
    // Encoding the open message and parsing the result again must succeed and keep the label.
    auto again = rtc::dcep::parse(rtc::dcep::encode(*msg->open));
    if (!again.ok() || again->open->label != msg->open->label) __builtin_trap();
  }
  return 0;
}

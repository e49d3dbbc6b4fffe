// STUN messages, ChannelData and the TURN stream framing from untrusted bytes.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/stun/channel_data.h"
#include "rtc/stun/integrity.h"
#include "rtc/stun/message.h"
#include "rtc/stun/stream_framer.h"

using namespace rtc::stun;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  // Only a message that parses gets the integrity and accessor calls; their results are discarded,
  // so only a crash counts.
  if (auto m = parse(in); m.ok()) {
    // Being static, the key is derived once per process and shared by every run.
    static const auto key = shortTermKey("fuzz-password-0123456789");
    (void)m->verifyIntegrity(in, key);
    (void)m->getXorAddress(attr::kXorMappedAddress);
    (void)m->getXorAddress(attr::kXorPeerAddress);
    (void)m->getErrorCode();
    (void)m->getUint64(attr::kIceControlling);
    // What parsed re-encodes to something that parses to the same attributes.
    auto again = parse(m->encode(key, true));
    // Re-encoding must keep the attribute count, and the loop below compares each value in order.
    if (!again.ok() || again->attributes.size() != m->attributes.size()) std::abort();
    for (size_t i = 0; i < m->attributes.size(); ++i) {
      if (again->attributes[i].value != m->attributes[i].value) std::abort();
    }
  }
  // A ChannelData payload can never be longer than the whole input.
  if (auto cd = parseChannelData(in)) {
    if (cd->data.size() > size) std::abort();
  }
  StreamFramer framer;
  // The framer gets the input in two appends, so frames split across them are tried: size 9 gives
  // 4 bytes, then 5.
  size_t half = size / 2;
  framer.append(in.subspan(0, half));
  // Each round drains every whole frame: round 0 after the first half, round 1 after the second.
  for (int round = 0; round < 2; ++round) {
    for (;;) {
      auto f = framer.next();
      // Draining stops on a framing error or once no whole frame is buffered.
      if (!f.ok() || !f->has_value()) break;
      (void)parse(**f);
    }
    framer.append(in.subspan(half));
  }
  return 0;
}

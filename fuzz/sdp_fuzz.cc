// Remote descriptions come from the network: parse, read the data transport, answer.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "rtc/sdp/data_session.h"
#include "rtc/sdp/session_description.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto d = rtc::sdp::parse(std::string_view(reinterpret_cast<const char*>(data), size));
  // A description that fails to parse ends the run quietly, so only parsed ones reach
  // serialization and the transport read.
  if (!d.ok()) return 0;
  (void)rtc::sdp::serialize(*d);
  auto remote = rtc::sdp::readRemoteTransport(*d);
  if (!remote.ok()) return 0;
  rtc::sdp::LocalTransport local;
  // Fixed local ICE credentials: a 4-character ufrag and a 22-character password.
  local.iceUfrag = "abcd";
  local.icePwd = "0123456789012345678901";
  // front() needs a non-empty list, so a successful readRemoteTransport must always yield at least
  // one fingerprint.
  local.fingerprint = remote->fingerprints.front();
  auto answer = rtc::sdp::createAnswer(*d, local, {1, 1});
  if (answer.ok()) (void)rtc::sdp::serialize(*answer);
  return 0;
}

// The streams this gateway has minted tickets for: each binds one signaling path to one
// connect token, usable once, before the ticket's connect expiry.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "rtc/ice/ice_server.h"
#include "tools/quillop-device-sim/faults.h"

namespace devsim {

using WallClock = std::chrono::system_clock;

struct StreamGrant {
  std::string streamId;
  std::string sessionId;
  std::string deviceId;
  std::string connectToken;  // never logged
  WallClock::time_point connectExpiresAt;
  std::string transportPolicy;  // "DIRECT_ONLY" or "TURN_ONLY"
  Fault fault = Fault::kNone;
  std::string faultCode;        // the code of an "error" frame
  int64_t faultDelayMs = 1000;  // when a strike hits, after the channel opens
  bool faultAtOffer = false;    // the strike replaces the answer instead
  // The device's own ICE configuration for this session.
  std::vector<rtc::ice::IceServer> deviceIceServers;
  bool deviceRelayOnly = false;
};

// What the table says about a presented token.
enum class TokenCheck { kMatched, kMismatched, kReused, kExpired };

class StreamTable {
 public:
  void add(StreamGrant grant);
  // The grant of `streamId`, or nullopt when none was minted.
  std::optional<StreamGrant> find(const std::string& streamId) const;
  // Compares `token` with the stream's in constant time. A match uses the token up: every
  // later presentation is kReused.
  TokenCheck presentToken(const std::string& streamId, const std::string& token,
                          WallClock::time_point now);

 private:
  struct Entry {
    StreamGrant grant;
    bool used = false;
  };
  mutable std::mutex mu_;
  std::map<std::string, Entry> streams_;
};

}  // namespace devsim

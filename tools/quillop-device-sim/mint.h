// Minting: a ticket for one session with this gateway's device, as a production gateway
// would issue it (fresh stream, connect token and session ID; expiries; ICE servers with
// per-ticket TURN credentials), wrapped in a ready `connect` request line for the sidecar.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"
#include "tools/quillop-device-sim/streams.h"

namespace devsim {

// Process-wide settings from the command line.
struct MintDefaults {
  std::string gatewayHost;
  std::vector<std::string> iceUrls;
  std::string turnSecret;  // coturn's static-auth-secret; never shown
  std::string deviceId = "sim-device-1";
  std::string applicationId = "quillop.device-sim";
  int64_t connectTtlSeconds = 30;
  int64_t sessionTtlSeconds = 3600;
  int64_t turnTtlSeconds = 0;  // 0: as long as the session
  std::string fault;           // default fault of every ticket
  std::string faultCode = "DEVICE_BUSY";
  int64_t faultDelayMs = 1000;
};

// One mint order; every member is optional. Read from a control line as JSON (keys without
// regard to case) or filled from the command line.
struct MintRequest {
  std::string policy;  // "DIRECT_ONLY" (default) or "TURN_ONLY"
  std::string fallbackFromSessionId;
  std::string fallbackReason;  // "DIRECT_TIMEOUT" (default for TURN_ONLY) or "ICE_FAILED"
  std::string sessionId;
  std::string deviceId;
  std::string applicationId;
  std::string requestId;
  std::string fault;
  std::string faultCode;
  std::optional<int64_t> faultDelayMs;
  std::string faultAt;  // "open" (default) or "offer"
  std::optional<int64_t> connectTtlSeconds;
  std::optional<int64_t> sessionTtlSeconds;
  // Negative: the ticket lists TURN credentials that expired that long ago.
  std::optional<int64_t> turnTtlSeconds;
  // The lifetime in the sidecar's TURN user name (what the TURN server checks) when it
  // should differ from the ticket's expiresAt: stale credentials the ticket calls valid.
  std::optional<int64_t> turnCredentialTtlSeconds;
  std::vector<std::string> iceUrls;  // instead of the command line's

  template <class F>
  void fields(F& f) {
    f("policy", policy);
    f("fallbackFromSessionId", fallbackFromSessionId);
    f("fallbackReason", fallbackReason);
    f("sessionId", sessionId);
    f("deviceId", deviceId);
    f("applicationId", applicationId);
    f("requestId", requestId);
    f("fault", fault);
    f("faultCode", faultCode);
    f("faultDelayMs", faultDelayMs);
    f("faultAt", faultAt);
    f("connectTtlSeconds", connectTtlSeconds);
    f("sessionTtlSeconds", sessionTtlSeconds);
    f("turnTtlSeconds", turnTtlSeconds);
    f("turnCredentialTtlSeconds", turnCredentialTtlSeconds);
    f("iceUrls", iceUrls);
  }
};

struct Minted {
  std::string connectLine;  // holds the connect token and TURN credentials
  std::string sessionId;
  std::string streamId;
  StreamGrant grant;
};

// coturn's shared-secret (use-auth-secret) credentials: the user name "<expiry>:<id>" and
// the password Base64(HMAC-SHA1(secret, user name)).
struct TurnCredential {
  std::string username;
  std::string password;
};
TurnCredential turnCredential(const std::string& secret, int64_t expiresUnix,
                              const std::string& id);

// RFC 3339 in UTC with whole seconds: 2025-01-01T12:00:00Z.
std::string rfc3339(WallClock::time_point t);

class Minter {
 public:
  // Fails when the signing key cannot be drawn.
  static base::Result<Minter> create(MintDefaults defaults);

  // A ticket that the sidecar accepts for this gateway, or the reason the order cannot be
  // served (unknown policy or fault, no suitable ICE URL, no TURN secret, bad lifetimes).
  base::Result<Minted> mint(const MintRequest& request, WallClock::time_point now) const;

  const MintDefaults& defaults() const { return defaults_; }

 private:
  Minter(MintDefaults defaults, std::string key)
      : defaults_(std::move(defaults)), key_(std::move(key)) {}
  std::string connectToken(const std::string& sessionId, const std::string& streamId,
                           int64_t expiresUnix) const;

  MintDefaults defaults_;
  std::string key_;  // signs the connect tokens
};

}  // namespace devsim

// Valid requests, tickets and configurations that tests mutate one field at a time.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "base/result.h"
#include "p2pcore/config.h"
#include "p2pcore/errors.h"
#include "p2pcore/types.h"

namespace p2pcore::testing {

using namespace std::chrono_literals;

// A fixed "now" so that expiry boundaries are exact.
inline Time fixedNow() {
  return std::chrono::sys_days{std::chrono::year{2025} / 1 / 1} + std::chrono::hours(12);
}

class NoProvider final : public SessionProvider {
 public:
  base::Result<SessionTicket> createSession(const base::ContextPtr&,
                                            const SessionRequest&) override {
    return base::Error::make("no tickets here");
  }
};

inline Config baseConfig(ConnectionProfile profile = ConnectionProfile::kRemoteopsCompatibility) {
  Config c;
  c.sessions = std::make_shared<NoProvider>();
  c.profile = profile;
  c.trustedGatewayHosts = {"gw.quillop.test"};
  c.trustedIceHosts = {"stun.quillop.test", "turn.quillop.test"};
  return c;
}

inline SessionRequest directRequest() {
  SessionRequest r;
  r.deviceId = "device-1";
  r.applicationId = "app-1";
  r.clientPlatform = ClientPlatform::kElectron;
  r.transportPolicy = TransportPolicy::kDirectOnly;
  return r;
}

inline SessionRequest turnRequest() {
  SessionRequest r = directRequest();
  r.transportPolicy = TransportPolicy::kTurnOnly;
  r.fallbackFromSessionId = "direct-session-0";
  r.fallbackReason = FallbackReason::kDirectTimeout;
  return r;
}

inline SessionTicket directTicket(Time now = fixedNow()) {
  SessionTicket t;
  t.deviceId = "device-1";
  t.applicationId = "app-1";
  t.clientPlatform = ClientPlatform::kElectron;
  t.sessionId = "session-1";
  t.streamId = "stream-1";
  t.signalingUrl = "wss://gw.quillop.test/v1/operator/p2p/stream-1";
  t.connectToken = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJkZXZpY2UtMSJ9.c2lnbmF0dXJl";
  t.connectExpiresAt = now + 30s;
  t.sessionExpiresAt = now + 3h;
  t.iceServers = {IceServer{{"stun:stun.quillop.test:3478"}, "", "", kZeroTime}};
  t.transportPolicy = TransportPolicy::kDirectOnly;
  t.dataPathPolicy = TransportPolicy::kDirectOnly;
  t.protocolVersion = std::string(kTicketProtocolVersion);
  return t;
}

inline SessionTicket turnTicket(Time now = fixedNow()) {
  SessionTicket t = directTicket(now);
  t.transportPolicy = TransportPolicy::kTurnOnly;
  t.dataPathPolicy = TransportPolicy::kTurnOnly;
  t.fallbackFromSessionId = "direct-session-0";
  t.fallbackReason = FallbackReason::kDirectTimeout;
  t.iceServers = {IceServer{
      {"turn:turn.quillop.test:3478?transport=udp", "turns:turn.quillop.test:5349?transport=tcp"},
      "user-1",
      "secret-1",
      now + 1h}};
  return t;
}

// The code and cause text of a core error ("" and "" for none).
struct CodeCause {
  std::string code;
  std::string cause;
  friend bool operator==(const CodeCause&, const CodeCause&) = default;
  friend std::ostream& operator<<(std::ostream& os, const CodeCause& c) {
    return os << "{" << c.code << ", \"" << c.cause << "\"}";
  }
};

inline CodeCause codeCause(const base::Error& err) {
  const Error* e = err.as<Error>();
  if (e == nullptr) return {"", err.text()};
  return {e->code(), e->unwrap().text()};
}

}  // namespace p2pcore::testing

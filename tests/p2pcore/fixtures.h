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
  base::Result<SessionTicket> CreateSession(const base::ContextPtr&,
                                            const SessionRequest&) override {
    return base::Error::make("no tickets here");
  }
};

inline Config baseConfig(ConnectionProfile profile = ConnectionProfile::REMOTEOPS_COMPATIBILITY) {
  Config c;
  c.Sessions = std::make_shared<NoProvider>();
  c.Profile = profile;
  c.TrustedGatewayHosts = {"gw.quillop.test"};
  c.TrustedICEHosts = {"stun.quillop.test", "turn.quillop.test"};
  return c;
}

inline SessionRequest directRequest() {
  SessionRequest r;
  r.DeviceID = "device-1";
  r.ApplicationID = "app-1";
  r.ClientPlatform = ClientPlatform::ELECTRON;
  r.TransportPolicy = TransportPolicy::DIRECT_ONLY;
  return r;
}

inline SessionRequest turnRequest() {
  SessionRequest r = directRequest();
  r.TransportPolicy = TransportPolicy::TURN_ONLY;
  r.FallbackFromSessionID = "direct-session-0";
  r.FallbackReason = FallbackReason::DIRECT_TIMEOUT;
  return r;
}

inline SessionTicket directTicket(Time now = fixedNow()) {
  SessionTicket t;
  t.DeviceID = "device-1";
  t.ApplicationID = "app-1";
  t.ClientPlatform = ClientPlatform::ELECTRON;
  t.SessionID = "session-1";
  t.StreamID = "stream-1";
  t.SignalingURL = "wss://gw.quillop.test/v1/operator/p2p/stream-1";
  t.ConnectToken = "eyJhbGciOiJFUzI1NiJ9.eyJzdWIiOiJkZXZpY2UtMSJ9.c2lnbmF0dXJl";
  t.ConnectExpiresAt = now + 30s;
  t.SessionExpiresAt = now + 3h;
  t.ICEServers = {ICEServer{{"stun:stun.quillop.test:3478"}, "", "", kZeroTime}};
  t.TransportPolicy = TransportPolicy::DIRECT_ONLY;
  t.DataPathPolicy = TransportPolicy::DIRECT_ONLY;
  t.ProtocolVersion = std::string(kTicketProtocolVersion);
  return t;
}

inline SessionTicket turnTicket(Time now = fixedNow()) {
  SessionTicket t = directTicket(now);
  t.TransportPolicy = TransportPolicy::TURN_ONLY;
  t.DataPathPolicy = TransportPolicy::TURN_ONLY;
  t.FallbackFromSessionID = "direct-session-0";
  t.FallbackReason = FallbackReason::DIRECT_TIMEOUT;
  t.ICEServers = {ICEServer{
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
  return {e->Code, e->Cause.text()};
}

}  // namespace p2pcore::testing

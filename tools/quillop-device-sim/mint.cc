/*
 * Issues session tickets for the simulated device. Minter::create draws a random 32-byte key that
 * signs the connect tokens. Minter::mint checks an order against the process defaults (policy,
 * fault, lifetimes, fallback fields, ICE URLs), draws fresh stream and session IDs, and computes
 * every expiry from one whole-second base. It then fills two things from the same values: a
 * StreamGrant that the gateway checks upgrades against, and the ticket JSON, which is embedded as
 * a string inside a connect request line. TURN credentials follow the shared-secret scheme through
 * turnCredential, with one credential for the sidecar and another for the device.
 */
#include "tools/quillop-device-sim/mint.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <ctime>

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"

namespace devsim {
namespace {

namespace json = base::json;

constexpr const char* kProtocolVersion = "quillop.connectivity.v1";
constexpr const char* kDirectOnly = "DIRECT_ONLY";
constexpr const char* kTurnOnly = "TURN_ONLY";
// The ticket rules' bounds, so that an order outside them fails here and not at the sidecar.
constexpr int64_t kMaxConnectTtl = 35;
// 4 * 3600 = 14400 seconds, the number given in the error text below.
constexpr int64_t kMaxSessionTtl = 4 * 3600;

// out is sized for the largest digest, and n receives the real length: 20 bytes for SHA-1, 32 for
// SHA-256.
std::string hmac(const EVP_MD* md, const std::string& key, const std::string& data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  HMAC(md, key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(data.data()), data.size(), out, &n);
  return std::string(reinterpret_cast<const char*>(out), n);
}

// Turns standard Base64 into the unpadded URL-safe alphabet used in JWT parts: trailing '=' is
// dropped, '+' becomes '-' and '/' becomes '_'.
std::string base64Url(std::string_view data) {
  std::string s = base::base64::encode(data);
  while (!s.empty() && s.back() == '=') s.pop_back();
  for (char& c : s) {
    if (c == '+') c = '-';
    if (c == '/') c = '_';
  }
  return s;
}

// Each random byte becomes two hex digits: 12 bytes give the 24-digit stream suffix, and 8 bytes
// give the 16-digit session suffix.
base::Result<std::string> randomHex(size_t bytes) {
  auto raw = base::crypto::randomBytes(bytes);
  if (!raw.ok()) return raw.error();
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : *raw) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

// rfind(prefix, 0) == 0 is a prefix test. Every URL that is not turn: or turns: is counted as
// STUN.
bool isTurnUrl(const std::string& url) {
  return url.rfind("turn:", 0) == 0 || url.rfind("turns:", 0) == 0;
}

int64_t unixSeconds(WallClock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

TurnCredential turnCredential(const std::string& secret, int64_t expiresUnix,
                              const std::string& id) {
  TurnCredential c;
  c.username = std::to_string(expiresUnix) + ":" + id;
  // The password uses padded standard Base64, not the URL form used for the connect token.
  c.password = base::base64::encode(hmac(EVP_sha1(), secret, c.username));
  return c;
}

std::string rfc3339(WallClock::time_point t) {
  // to_time_t drops the fraction, and gmtime_r renders in UTC. The 20-character result fits the
  // 32-byte buffer.
  std::time_t secs = WallClock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

base::Result<Minter> Minter::create(MintDefaults defaults) {
  auto key = base::crypto::randomBytes(32);
  if (!key.ok()) return key.error();
  return Minter(std::move(defaults), std::move(*key));
}

// Builds a JWT-shaped HS256 token: a fixed header and a payload of aud, exp, sid and stream, both
// base64url-encoded and joined with '.'. The third part is HMAC-SHA256 of that signing input under
// key_, so only this Minter's key verifies it.
std::string Minter::connectToken(const std::string& sessionId, const std::string& streamId,
                                 int64_t expiresUnix) const {
  json::Value payload = json::Value::object(
      {{"aud", "quillop.p2p"}, {"exp", expiresUnix}, {"sid", sessionId}, {"stream", streamId}});
  std::string signingInput =
      base64Url(R"({"alg":"HS256","typ":"JWT"})") + "." + base64Url(json::write(payload));
  return signingInput + "." + base64Url(hmac(EVP_sha256(), key_, signingInput));
}

base::Result<Minted> Minter::mint(const MintRequest& r, WallClock::time_point now) const {
  using base::Error;
  const MintDefaults& d = defaults_;
  // An empty policy means DIRECT_ONLY, and any other spelling is rejected.
  std::string policy = r.policy.empty() ? kDirectOnly : r.policy;
  if (policy != kDirectOnly && policy != kTurnOnly) {
    return Error::make("policy must be DIRECT_ONLY or TURN_ONLY");
  }
  const bool turn = policy == kTurnOnly;
  // A fault named in the order replaces the default. Both go through the same parser, so an
  // unknown name fails here.
  auto fault = parseFault(r.fault.empty() ? d.fault : r.fault);
  if (!fault) return Error::make("unknown fault");
  if (!r.faultAt.empty() && r.faultAt != "open" && r.faultAt != "offer") {
    return Error::make("faultAt must be open or offer");
  }
  const bool atOffer = r.faultAt == "offer";
  if (atOffer && !strikesAtOffer(*fault)) {
    return Error::make("faultAt offer takes drop, oversize-frame, garbage-text or garbage-binary");
  }

  int64_t connectTtl = r.connectTtlSeconds.value_or(d.connectTtlSeconds);
  int64_t sessionTtl = r.sessionTtlSeconds.value_or(d.sessionTtlSeconds);
  int64_t turnTtl = r.turnTtlSeconds.value_or(d.turnTtlSeconds);
  // With the defaults (30, 3600, 0), turnTtl becomes 3600, the session's lifetime. A negative
  // value is kept as given.
  if (turnTtl == 0) turnTtl = sessionTtl;
  if (connectTtl < 1 || connectTtl > kMaxConnectTtl) {
    return Error::make("connectTtlSeconds must lie between 1 and 35");
  }
  if (sessionTtl <= connectTtl || sessionTtl > kMaxSessionTtl) {
    return Error::make("sessionTtlSeconds must exceed connectTtlSeconds and be at most 14400");
  }
  // Applies only to TURN tickets. Negative lifetimes pass on purpose, so that credentials can be
  // listed as already expired.
  if (turn && turnTtl > 0 && turnTtl <= connectTtl) {
    return Error::make("turnTtlSeconds must exceed connectTtlSeconds (or be negative)");
  }

  std::string fallbackFrom, fallbackReason;
  if (turn) {
    fallbackFrom = r.fallbackFromSessionId;
    fallbackReason = r.fallbackReason.empty() ? "DIRECT_TIMEOUT" : r.fallbackReason;
    // TURN tickets require a fallback session. DIRECT_ONLY tickets must carry neither fallback
    // field.
    if (fallbackFrom.empty()) return Error::make("a TURN_ONLY ticket needs fallbackFromSessionId");
    if (d.turnSecret.empty()) return Error::make("a TURN_ONLY ticket needs the TURN secret");
  } else if (!r.fallbackFromSessionId.empty() || !r.fallbackReason.empty()) {
    return Error::make("a DIRECT_ONLY ticket takes no fallback fields");
  }

  std::vector<std::string> stunUrls, turnUrls;
  // A non-empty iceUrls in the order replaces the default list entirely. It is not merged.
  for (const auto& url : r.iceUrls.empty() ? d.iceUrls : r.iceUrls) {
    (isTurnUrl(url) ? turnUrls : stunUrls).push_back(url);
  }
  if (turn && turnUrls.empty()) return Error::make("no turn: or turns: URL for a TURN_ONLY ticket");
  if (!turn && stunUrls.empty()) return Error::make("no stun: URL for a DIRECT_ONLY ticket");

  // A fresh stream ID is drawn on every mint, even when the order fixes the session ID.
  auto streamHex = randomHex(12);
  if (!streamHex.ok()) return streamHex.error();
  std::string streamId = "st-" + *streamHex;
  std::string sessionId = r.sessionId;
  if (sessionId.empty()) {
    auto hex = randomHex(8);
    if (!hex.ok()) return hex.error();
    sessionId = "sim-" + *hex;
  }
  const std::string deviceId = r.deviceId.empty() ? d.deviceId : r.deviceId;
  const std::string applicationId = r.applicationId.empty() ? d.applicationId : r.applicationId;

  // Whole seconds, so every instant written in the ticket is the instant the rules see.
  const auto base = std::chrono::time_point_cast<std::chrono::seconds>(now);
  // With now at 12:00:00.7 and the default lifetimes, base is 12:00:00, the connect token expires
  // at 12:00:30 and the session at 13:00:00.
  const auto connectExpires = base + std::chrono::seconds(connectTtl);
  const auto sessionExpires = base + std::chrono::seconds(sessionTtl);
  // Before base when turnTtl is negative.
  const auto turnExpires = base + std::chrono::seconds(turnTtl);

  StreamGrant grant;
  grant.streamId = streamId;
  grant.sessionId = sessionId;
  grant.deviceId = deviceId;
  grant.connectToken = connectToken(sessionId, streamId, unixSeconds(connectExpires));
  grant.connectExpiresAt = connectExpires;
  grant.transportPolicy = policy;
  grant.fault = *fault;
  grant.faultCode = r.faultCode.empty() ? d.faultCode : r.faultCode;
  grant.faultDelayMs = r.faultDelayMs.value_or(d.faultDelayMs);
  grant.faultAtOffer = atOffer;

  json::Value iceServers = json::Value::array();
  if (turn) {
    // turnCredentialTtlSeconds changes only the expiry inside the sidecar's user name. The listed
    // expiresAt still uses turnExpires.
    const auto credentialExpires =
        base + std::chrono::seconds(r.turnCredentialTtlSeconds.value_or(turnTtl));
    // The sidecar's credential is keyed on the session ID, and the device's on "device-" +
    // streamId. Both derive from the same secret.
    TurnCredential mine = turnCredential(d.turnSecret, unixSeconds(credentialExpires), sessionId);
    json::Value urls = json::Value::array();
    for (const auto& u : turnUrls) urls.push(u);
    iceServers.push(json::Value::object({{"urls", urls},
                                         {"username", mine.username},
                                         {"credential", mine.password},
                                         {"expiresAt", rfc3339(turnExpires)}}));
    TurnCredential device =
        turnCredential(d.turnSecret, unixSeconds(turnExpires), "device-" + streamId);
    grant.deviceIceServers.push_back({turnUrls, device.username, device.password});
    // Under TURN_ONLY the device is given only the relay servers and told to use relay candidates
    // only.
    grant.deviceRelayOnly = true;
  } else {
    json::Value urls = json::Value::array();
    for (const auto& u : stunUrls) urls.push(u);
    iceServers.push(json::Value::object({{"urls", urls}}));
    // STUN entries carry empty user and password.
    grant.deviceIceServers.push_back({stunUrls, "", ""});
  }

  json::Value ticket = json::Value::object({
      {"device_id", deviceId},
      {"application_id", applicationId},
      {"client_platform", "electron"},
      {"session_id", sessionId},
      {"stream_id", streamId},
      {"signaling_url", "wss://" + d.gatewayHost + "/v1/operator/p2p/" + streamId},
      {"connect_token", grant.connectToken},
      {"connect_expires_at", rfc3339(connectExpires)},
      {"session_expires_at", rfc3339(sessionExpires)},
      {"ice_servers", iceServers},
      {"transport_policy", policy},
      {"data_path_policy", policy},
      {"protocol_version", kProtocolVersion},
  });
  if (turn) {
    ticket.set("fallback_from_session_id", fallbackFrom);
    ticket.set("fallback_reason", fallbackReason);
  }

  json::Value binding = json::Value::object({
      {"device_id", deviceId},
      {"application_id", applicationId},
      {"client_platform", "electron"},
      {"requested_scopes", json::Value::array({"device.http"})},
      {"purpose", "device-sim"},
      {"profile", turn ? "REMOTEOPS_COMPATIBILITY" : "SOVEREIGN_DIRECT_ONLY"},
      {"transport_policy", policy},
  });
  if (turn) {
    binding.set("fallback_from_session_id", fallbackFrom);
    binding.set("fallback_reason", fallbackReason);
  }
  // The ticket goes in as a JSON string, not a nested object, so it is serialized twice.
  // request_id defaults to "connect-" + sessionId.
  json::Value line = json::Value::object({
      {"protocol_version", 1},
      {"type", "request"},
      {"operation", "connect"},
      {"request_id", r.requestId.empty() ? "connect-" + sessionId : r.requestId},
      {"binding", binding},
      {"ticket", json::write(ticket)},
  });

  Minted m;
  // The line contains the connect token and TURN credentials.
  m.connectLine = json::write(line);
  m.sessionId = sessionId;
  m.streamId = streamId;
  m.grant = std::move(grant);
  return m;
}

}  // namespace devsim

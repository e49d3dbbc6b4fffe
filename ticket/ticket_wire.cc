/*
 * Reads the ticket text into a TicketWire and maps it to the core's ticket. Each field takes the
 * first key present from its list. Strings must be JSON strings, times must be RFC 3339 strings
 * parsed by parseRfc3339, and ICE servers are converted one at a time. core() then fills empty
 * identity fields from the binding.
 */
#include "ticket/ticket_wire.h"

#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "base/json.h"
#include "ticket/binding.h"

namespace ticket {
namespace {

using base::json::Value;

// An ICE server object: its members are matched to these names without regard to case.
struct IceServerWire {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  // Kept as a raw value so that readTime can tell null, which leaves the expiry unset, from a
  // string.
  Value expiresAt;

  void fields(base::json::Fields& f) {
    f("URLs", urls);
    f("Username", username);
    f("Credential", credential);
    f("ExpiresAt", expiresAt);
  }
};

// The error names only the key, never the value, so ticket contents stay out of error text.
base::Error wrongKind(std::string_view key) {
  return base::Error::make("ticket member \"" + std::string(key) + "\" has the wrong kind");
}

base::Error readTime(const Value& v, p2pcore::Time& out) {
  // A null value leaves `out` as it was, which for ticket fields is the kZeroTime default.
  if (v.isNull()) return {};
  if (!v.isString()) return base::Error::make("time is not a string");
  auto t = parseRfc3339(v.asString());
  if (!t.ok()) return t.error();
  out = *t;
  return {};
}

base::Error readServers(const Value& v, std::vector<p2pcore::IceServer>& out) {
  std::vector<IceServerWire> wire;
  if (base::Error e = base::json::readValue(v, wire)) return e;
  // The first server with an unreadable expiry fails the whole list. Servers already appended are
  // then discarded, because readTicket returns the error.
  for (IceServerWire& w : wire) {
    p2pcore::IceServer server;
    server.urls = std::move(w.urls);
    server.username = std::move(w.username);
    server.credential = std::move(w.credential);
    if (base::Error e = readTime(w.expiresAt, server.expiresAt)) return e;
    out.push_back(std::move(server));
  }
  return {};
}

// The value of the first key present, highest precedence first; the others are not read.
const Value* supplier(const Value& doc, std::initializer_list<std::string_view> keys,
                      std::string_view& key) {
  // Presence decides, not the value: for {"device_id":null,"deviceId":"x"} the first key is found,
  // its null leaves the field empty, and "x" is never read.
  for (std::string_view k : keys) {
    if (const Value* v = doc.find(k)) {
      key = k;
      return v;
    }
  }
  return nullptr;
}

base::Error field(const Value& doc, std::initializer_list<std::string_view> keys,
                  std::string& out) {
  std::string_view key;
  const Value* v = supplier(doc, keys, key);
  // A missing or null key leaves `out` unchanged; any other non-string kind is an error.
  if (v == nullptr || v->isNull()) return {};
  if (!v->isString()) return wrongKind(key);
  out = v->asString();
  return {};
}

base::Error field(const Value& doc, std::initializer_list<std::string_view> keys,
                  p2pcore::Time& out) {
  std::string_view key;
  const Value* v = supplier(doc, keys, key);
  if (v == nullptr) return {};
  // The error is prefixed with the key that supplied the value, e.g. "connectBefore".
  if (base::Error e = readTime(*v, out)) return base::Error::wrap(std::string(key), e);
  return {};
}

base::Error field(const Value& doc, std::initializer_list<std::string_view> keys,
                  std::vector<p2pcore::IceServer>& out) {
  std::string_view key;
  const Value* v = supplier(doc, keys, key);
  if (v == nullptr) return {};
  if (base::Error e = readServers(*v, out)) return base::Error::wrap(std::string(key), e);
  return {};
}

// Bounds are checked before any character is read, so a short string fails instead of being
// over-read. For example, "2025" at position 0 with n=4 gives 2025.
bool digits(std::string_view s, size_t pos, size_t n, int& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + (s[i] - '0');
  }
  return true;
}

}  // namespace

base::Result<p2pcore::Time> parseRfc3339(std::string_view s) {
  const base::Error invalid = base::Error::make("invalid RFC 3339 time");
  int year, month, day, hour, minute, second;
  // A string shorter than 20 characters cannot hold "YYYY-MM-DDTHH:MM:SS" plus a zone; digits()
  // has already bounds-checked the year, so s[19] below is in range.
  if (!digits(s, 0, 4, year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, month) ||
      s[7] != '-' || !digits(s, 8, 2, day) || s[10] != 'T' || !digits(s, 11, 2, hour) ||
      s[13] != ':' || !digits(s, 14, 2, minute) || s[16] != ':' || !digits(s, 17, 2, second)) {
    return invalid;
  }
  // Digits past the ninth are read but ignored, which truncates rather than rounds. For example,
  // ".25" reads 25 and is then scaled by 10^7 to 250000000 ns.
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      if (pos - start < 9) nanos = nanos * 10 + (s[pos] - '0');
      ++pos;
    }
    if (pos == start) return invalid;
    for (size_t n = pos - start; n < 9; ++n) nanos *= 10;
  }
  int offsetSeconds = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digits(s, pos + 1, 2, oh) || pos + 3 >= s.size() || s[pos + 3] != ':' ||
        !digits(s, pos + 4, 2, om) || oh > 23 || om > 59) {
      return invalid;
    }
    // For "+08:00" this is 28800. It is subtracted below, so 20:00+08:00 becomes 12:00 UTC. pos +=
    // 6 skips the sign and "HH:MM".
    offsetSeconds = (oh * 3600 + om * 60) * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return invalid;
  }
  // Anything after the zone, such as a trailing space, fails.
  if (pos != s.size()) return invalid;
  const std::chrono::year_month_day date{std::chrono::year{year},
                                         std::chrono::month{static_cast<unsigned>(month)},
                                         std::chrono::day{static_cast<unsigned>(day)}};
  // date.ok() rejects impossible days such as February 30. A seconds value of 60 is also rejected.
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return invalid;
  const int64_t days = std::chrono::sys_days(date).time_since_epoch().count();
  const int64_t seconds = days * 86400 + hour * 3600 + minute * 60 + second - offsetSeconds;
  // Nanoseconds since the epoch, clamped into the clock's range without reaching the zero time.
  __int128 total = static_cast<__int128>(seconds) * 1'000'000'000 + nanos;
  using Rep = p2pcore::Time::duration::rep;
  // 128 bits are needed because seconds times 10^9 can exceed int64; year 9999 is about 2.5e11 s,
  // or 2.5e20 ns. The lower bound sits one tick past kZeroTime, so a parsed time never equals the
  // default that an absent field keeps.
  const __int128 lo = static_cast<__int128>(p2pcore::kZeroTime.time_since_epoch().count()) + 1;
  const __int128 hi = std::numeric_limits<Rep>::max();
  if (total < lo) total = lo;
  if (total > hi) total = hi;
  return p2pcore::Time(p2pcore::Time::duration(static_cast<Rep>(total)));
}

base::Result<TicketWire> readTicket(std::string_view text) {
  auto parsed = base::json::parse(text);
  if (!parsed.ok()) return base::Error::wrap("ticket is not JSON", parsed.error());
  const Value& doc = *parsed;
  TicketWire t;
  // A JSON null ticket reads as an all-empty TicketWire and fails later on the policy checks.
  if (doc.isNull()) return t;
  if (!doc.isObject()) return base::Error::make("ticket is not a JSON object");
  base::Error e;
  // Fields are read in this order and the chain stops at the first error, so only that field's key
  // appears in the error.
  if ((e = field(doc, {"device_id", "deviceId"}, t.deviceId)) ||
      (e = field(doc, {"application_id", "applicationId"}, t.applicationId)) ||
      (e = field(doc, {"client_platform", "clientPlatform"}, t.clientPlatform)) ||
      (e = field(doc, {"session_id", "sessionId"}, t.sessionId)) ||
      (e = field(doc, {"stream_id", "streamId"}, t.streamId)) ||
      (e = field(doc, {"signaling_url", "signalingUrl", "gatewayUrl"}, t.signalingUrl)) ||
      (e = field(doc, {"connect_token", "connectToken", "token"}, t.connectToken)) ||
      (e = field(doc, {"transport_policy", "transportPolicy"}, t.transportPolicy)) ||
      (e = field(doc, {"data_path_policy", "dataPathPolicy"}, t.dataPathPolicy)) ||
      (e = field(doc, {"protocol_version", "protocolVersion"}, t.protocolVersion)) ||
      (e = field(doc, {"fallback_from_session_id", "fallbackFromSessionId"},
                 t.fallbackFromSessionId)) ||
      (e = field(doc, {"fallback_reason", "fallbackReason"}, t.fallbackReason)) ||
      (e = field(doc, {"connect_expires_at", "connectExpiresAt", "connectBefore"},
                 t.connectExpiresAt)) ||
      (e = field(doc, {"session_expires_at", "sessionExpiresAt", "expiresAt"},
                 t.sessionExpiresAt)) ||
      (e = field(doc, {"ice_servers", "iceServers"}, t.iceServers))) {
    return e;
  }
  return t;
}

p2pcore::SessionTicket TicketWire::core(const Binding& b) const {
  p2pcore::SessionTicket t;
  t.deviceId = deviceId.empty() ? b.deviceId : deviceId;
  t.applicationId = applicationId.empty() ? b.applicationId : applicationId;
  t.clientPlatform = clientPlatform.empty() ? b.clientPlatform : clientPlatform;
  t.sessionId = sessionId;
  t.streamId = streamId;
  t.signalingUrl = signalingUrl;
  t.connectToken = connectToken;
  t.connectExpiresAt = connectExpiresAt;
  t.sessionExpiresAt = sessionExpiresAt;
  t.iceServers = iceServers;
  t.transportPolicy = transportPolicy;
  t.dataPathPolicy = dataPathPolicy;
  t.protocolVersion = protocolVersion;
  t.fallbackFromSessionId = fallbackFromSessionId;
  t.fallbackReason = fallbackReason;
  // Always false here, whatever the ticket holds; the policy fields are passed through unchanged.
  t.relayOnly = false;
  return t;
}

}  // namespace ticket

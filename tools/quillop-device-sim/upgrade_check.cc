/*
 * Judges a WebSocket upgrade to a signaling path and describes the verdict for the event log.
 * checkUpgrade builds an UpgradeVerdict step by step, and each refusal goes through refuse with a
 * status and a reason. It asks the StreamTable first for the grant and, last, to spend the connect
 * token. offeredSubprotocols parses Sec-WebSocket-Protocol both for the check and for describe,
 * which writes header names and subprotocols but keeps every token value out.
 */
#include "tools/quillop-device-sim/upgrade_check.h"

#include <array>
#include <string_view>

#include "base/ascii.h"

namespace devsim {
namespace {

namespace json = base::json;

// Any header outside these seven, matched without regard to case, makes checkUpgrade refuse with
// 400.
constexpr std::array<std::string_view, 7> kHandshakeHeaders = {
    "Host",
    "Upgrade",
    "Connection",
    "Sec-WebSocket-Key",
    "Sec-WebSocket-Version",
    "Sec-WebSocket-Protocol",
    "Sec-WebSocket-Extensions",
};

bool handshakeHeader(std::string_view name) {
  for (auto h : kHandshakeHeaders) {
    if (base::ascii::equalFold(h, name)) return true;
  }
  return false;
}

// Only spaces and tabs are trimmed.
std::string trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return std::string(s);
}

UpgradeVerdict refuse(UpgradeVerdict v, int status, std::string reason) {
  v.accepted = false;
  v.status = status;
  v.reason = std::move(reason);
  return v;
}

}  // namespace

std::vector<std::string> offeredSubprotocols(const UpgradeRequest& request) {
  std::vector<std::string> out;
  for (const auto& [name, value] : request.headers) {
    if (!base::ascii::equalFold(name, "Sec-WebSocket-Protocol")) continue;
    std::string_view rest = value;
    for (;;) {
      size_t comma = rest.find(',');
      // Empty entries are kept: "a, ,b" gives a, an empty entry and b, and a trailing comma adds
      // an empty last entry.
      out.push_back(trim(rest.substr(0, comma)));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }
  return out;
}

UpgradeVerdict checkUpgrade(const UpgradeRequest& request, StreamTable& streams,
                            WallClock::time_point now) {
  UpgradeVerdict v;
  if (request.method != "GET" || !request.websocketUpgrade) {
    return refuse(std::move(v), 400, "not a WebSocket upgrade");
  }

  std::string_view target = request.target;
  std::string_view prefix = kSignalingPathPrefix;
  if (target.substr(0, prefix.size()) != prefix) return refuse(std::move(v), 404, "unknown path");
  std::string streamId(target.substr(prefix.size()));
  // Refusing /, ?, # and % means a query string, a deeper path or a percent-encoded id never
  // reaches the stream table.
  if (streamId.empty() || streamId.find_first_of("/?#%") != std::string::npos) {
    return refuse(std::move(v), 404, "unknown path");
  }
  v.grant = streams.find(streamId);
  if (!v.grant) return refuse(std::move(v), 404, "unknown stream");
  // streamId is set only here, after the grant was found, and describe writes the stream only when
  // it is set.
  v.streamId = streamId;

  int protocolHeaders = 0;
  for (const auto& [name, value] : request.headers) {
    // Headers are checked before subprotocols, so an extra header is refused before the token is
    // looked at or used.
    if (!handshakeHeader(name)) return refuse(std::move(v), 400, "unexpected header " + name);
    if (base::ascii::equalFold(name, "Sec-WebSocket-Protocol")) ++protocolHeaders;
  }

  auto offered = offeredSubprotocols(request);
  if (protocolHeaders == 0 || offered.empty()) {
    v.token = "absent";
    return refuse(std::move(v), 400, "no subprotocols offered");
  }
  std::string_view tokenPrefix = kTokenSubprotocolPrefix;
  // Exactly one protocol header holding exactly two entries passes; the same two entries split
  // across two headers are refused.
  if (protocolHeaders != 1 || offered.size() != 2 || offered[0] != kSignalingSubprotocol ||
      offered[1].substr(0, tokenPrefix.size()) != tokenPrefix) {
    // A token-looking entry in the wrong place is reported as unchecked and is never compared, so
    // it stays unused.
    v.token = "absent";
    for (const auto& p : offered) {
      if (p.substr(0, tokenPrefix.size()) == tokenPrefix) v.token = "unchecked";
    }
    return refuse(std::move(v), 400,
                  "subprotocols must be quillop.p2p.v1 then quillop.jwt.<connect token>");
  }

  // Only the text after quillop.jwt. is compared with the stream's token.
  switch (streams.presentToken(streamId, offered[1].substr(tokenPrefix.size()), now)) {
    case TokenCheck::kMatched:
      v.token = "matched";
      break;
    case TokenCheck::kMismatched:
      v.token = "mismatched";
      return refuse(std::move(v), 401, "connect token refused");
    case TokenCheck::kReused:
      v.token = "reused";
      return refuse(std::move(v), 401, "connect token already used");
    case TokenCheck::kExpired:
      v.token = "expired";
      return refuse(std::move(v), 401, "connect token expired");
  }
  v.accepted = true;
  v.status = 101;
  return v;
}

json::Value UpgradeVerdict::describe(const UpgradeRequest& request) const {
  json::Value names = json::Value::array();
  std::string host;
  for (const auto& [name, value] : request.headers) {
    names.push(name);
    if (base::ascii::equalFold(name, "Host")) host = value;
  }
  json::Value protocols = json::Value::array();
  std::string_view tokenPrefix = kTokenSubprotocolPrefix;
  for (const auto& p : offeredSubprotocols(request)) {
    if (p.substr(0, tokenPrefix.size()) == tokenPrefix) {
      // Each token is replaced by the prefix and [redacted], so the log shows that a token was
      // offered without showing its value.
      protocols.push(std::string(tokenPrefix) + "[redacted]");
    } else if (p == kSignalingSubprotocol || p.empty()) {
      protocols.push(p);
    } else {
      protocols.push("[other]");
    }
  }
  json::Value v = json::Value::object({
      {"accepted", accepted},
      {"status", status},
      {"method", request.method},
      {"headers", names},
      {"host", host},
      {"subprotocols", protocols},
  });
  // The target is only written when it names a minted stream: anything else a client puts
  // in the path could be a misplaced secret.
  if (!streamId.empty()) v.set("stream", streamId);
  if (!reason.empty()) v.set("reason", reason);
  if (!token.empty()) v.set("token", token);
  return v;
}

}  // namespace devsim

/*
 * Answers one tunnelled HTTP request from the device side: handleRequest strips the query, matches
 * the path against the built-in /sim/ routes in a fixed order, and builds a TunnelReply whose
 * fields (status, headers, body, errorCode, delay, neverEnd, together) tell the caller how to send
 * it. Numeric path parts go through number(), which accepts only whole non-negative decimals, and
 * each route checks its own upper bound before doing any work. Paths outside /sim/ are handed to
 * forwardRequest when a forward target is set. patternBytes builds the deterministic body that the
 * bytes and together routes share.
 */
#include "tools/quillop-device-sim/handlers.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <optional>
#include <string_view>

#include "base/crypto.h"
#include "base/json.h"
#include "tools/quillop-device-sim/forward.h"

namespace devsim {
namespace {

namespace json = base::json;
using namespace std::chrono_literals;

// Bounds for the N, MS and K path parts: 64 << 20 is 64 MiB, and 600000 ms is 10 minutes.
constexpr size_t kMaxPatternBytes = 64u << 20;
constexpr int64_t kMaxSlowMs = 600000;
constexpr int64_t kMaxTogether = 64;

// from_chars fails on an empty string and on a leading '-', and the end check rejects trailing
// text, so "12", "0" and "007" parse but "", "-1", "+1" and "12a" give nullopt.
std::optional<int64_t> number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

// Two lowercase hex digits per byte, high nibble first, so the byte 0x0f becomes "0f".
std::string hex(const base::crypto::Sha256Digest& d) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (uint8_t b : d) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

TunnelReply text(int status, std::string body) {
  TunnelReply r;
  r.status = status;
  r.headers["Content-Type"] = {"text/plain; charset=utf-8"};
  r.body = std::move(body);
  return r;
}

// The status stays at the TunnelReply default of 200.
TunnelReply jsonReply(const json::Value& v) {
  TunnelReply r;
  r.headers["Content-Type"] = {"application/json"};
  r.body = json::write(v);
  return r;
}

}  // namespace

std::string patternBytes(size_t n) {
  // Byte i is (i * 131 + 7) mod 256, which repeats every 256 bytes: write one period, then
  // copy what is written forward, doubling each time.
  std::string out(n, '\0');
  for (size_t i = 0; i < std::min<size_t>(n, 256); ++i) {
    out[i] = static_cast<char>((i * 131 + 7) & 0xff);
  }
  // done stays a multiple of 256, so each copy of the prefix lands in phase with the pattern, and
  // the source [0, done) never overlaps the destination. For n = 600: 256 bytes are written, then
  // 256 are copied (done 512), then min(512, 88) = 88 (done 1024, stop).
  for (size_t done = std::min<size_t>(n, 256); done < n; done *= 2) {
    std::memcpy(out.data() + done, out.data(), std::min(done, n - done));
  }
  return out;
}

TunnelReply handleRequest(const HandlerContext& context, const TunnelRequest& request) {
  std::string_view path = request.path;
  // Matching ignores the query, but /sim/echo still reports the full target, query included, in
  // X-Sim-Path.
  path = path.substr(0, path.find('?'));
  // Yields the text after prefix, possibly empty, or nullopt when the path does not start with it.
  // "/sim/bytes/" alone therefore reaches number("") and gets 400.
  auto arg = [&](std::string_view prefix) -> std::optional<std::string_view> {
    if (path.substr(0, prefix.size()) != prefix) return std::nullopt;
    return path.substr(prefix.size());
  };

  if (path == "/sim/echo") {
    TunnelReply r;
    auto type = request.headers.find("Content-Type");
    r.headers["Content-Type"] = type != request.headers.end()
                                    ? type->second
                                    : std::vector<std::string>{"application/octet-stream"};
    r.headers["X-Sim-Method"] = {request.method};
    r.headers["X-Sim-Path"] = {request.path};
    r.body = request.body;
    return r;
  }
  if (path == "/sim/info") {
    return jsonReply(json::Value::object({{"deviceId", context.deviceId},
                                          {"streamId", context.streamId},
                                          {"method", request.method},
                                          {"ok", true}}));
  }
  if (path == "/sim/digest") {
    return jsonReply(json::Value::object({{"bytes", static_cast<int64_t>(request.body.size())},
                                          {"sha256", hex(base::crypto::sha256(request.body))}}));
  }
  if (path == "/sim/never") {
    TunnelReply r;
    r.neverEnd = true;
    return r;
  }
  if (auto n = arg("/sim/bytes/")) {
    auto count = number(*n);
    if (!count || static_cast<size_t>(*count) > kMaxPatternBytes) return text(400, "bad size\n");
    TunnelReply r;
    r.headers["Content-Type"] = {"application/octet-stream"};
    r.body = patternBytes(static_cast<size_t>(*count));
    return r;
  }
  if (auto rest = arg("/sim/together/")) {
    const size_t slash = rest->find('/');
    auto group = number(rest->substr(0, slash));
    // A missing second slash leaves count empty, so "/sim/together/4" is rejected.
    // "/sim/together/4/1024" gives group 4 and 1024 pattern bytes.
    auto count = slash == std::string_view::npos ? std::nullopt : number(rest->substr(slash + 1));
    if (!group || *group < 1 || *group > kMaxTogether || !count ||
        static_cast<size_t>(*count) > kMaxPatternBytes) {
      return text(400, "bad group\n");
    }
    TunnelReply r;
    r.headers["Content-Type"] = {"application/octet-stream"};
    r.body = patternBytes(static_cast<size_t>(*count));
    r.together = static_cast<size_t>(*group);
    return r;
  }
  if (auto n = arg("/sim/status/")) {
    auto status = number(*n);
    // Any value from 0 to 999 passes, including ones that are not standard HTTP statuses.
    if (!status || *status > 999) return text(400, "bad status\n");
    return text(static_cast<int>(*status), "status " + std::to_string(*status) + "\n");
  }
  if (auto code = arg("/sim/error/")) {
    TunnelReply r;
    r.errorCode = std::string(*code);
    return r;
  }
  if (auto n = arg("/sim/slow/")) {
    auto ms = number(*n);
    if (!ms || *ms > kMaxSlowMs) return text(400, "bad delay\n");
    TunnelReply r = text(200, "slow\n");
    r.delay = std::chrono::milliseconds(*ms);
    return r;
  }
  // Unknown paths under /sim/ get 404 even when forwarding is set. Only paths outside /sim/ reach
  // forwardRequest, which may block.
  if (!context.forwardTo.empty() && path.substr(0, 5) != "/sim/") {
    return forwardRequest(context.forwardTo, request);
  }
  return text(404, "not found\n");
}

}  // namespace devsim

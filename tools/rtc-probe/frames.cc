/*
 * Converts between signaling frames and single-line JSON text. The two encoders build each object
 * by hand so the keys always come out in the same order. decodeFrame parses one line back into a
 * Frame and checks the type of each key it knows.
 */
#include "tools/rtc-probe/frames.h"

#include "base/json.h"

namespace probe {

namespace json = base::json;

// Keys in the order the gateway's frames use.
std::string encodeDescription(const rtc::SessionDescription& d) {
  std::string out = "{\"type\":";
  json::appendQuoted(out, rtc::toString(d.type));
  out += ",\"sdp\":";
  json::appendQuoted(out, d.sdp);
  out += '}';
  return out;
}

// The candidate travels nested inside a "candidate" object; sdpMid and sdpMLineIndex are left out
// entirely when unset rather than written as null.
std::string encodeCandidate(const rtc::IceCandidateInit& c) {
  std::string out = "{\"type\":\"candidate\",\"candidate\":{\"candidate\":";
  json::appendQuoted(out, c.candidate);
  if (c.sdpMid) {
    out += ",\"sdpMid\":";
    json::appendQuoted(out, *c.sdpMid);
  }
  if (c.sdpMLineIndex) out += ",\"sdpMLineIndex\":" + std::to_string(*c.sdpMLineIndex);
  out += "}}";
  return out;
}

base::Result<Frame> decodeFrame(std::string_view line) {
  auto parsed = json::parse(line);
  if (!parsed.ok()) return parsed.error();
  const json::Value& v = *parsed;
  if (!v.isObject()) return base::Error::make("frame is not an object");
  Frame f;
  // A missing or null key leaves `out` untouched and counts as success; only a present value that
  // is not a string fails.
  auto text = [](const json::Value* x, std::string& out) -> bool {
    if (x == nullptr || x->isNull()) return true;
    if (!x->isString()) return false;
    out = x->asString();
    return true;
  };
  if (!text(v.find("type"), f.type)) return base::Error::make("frame type is not a string");
  if (!text(v.find("sdp"), f.sdp)) return base::Error::make("frame sdp is not a string");
  // A null candidate is treated like an absent one, so the frame gets no candidate.
  if (const json::Value* c = v.find("candidate"); c != nullptr && !c->isNull()) {
    if (!c->isObject()) return base::Error::make("frame candidate is not an object");
    rtc::IceCandidateInit init;
    if (!text(c->find("candidate"), init.candidate)) {
      return base::Error::make("candidate line is not a string");
    }
    if (const json::Value* mid = c->find("sdpMid"); mid != nullptr && !mid->isNull()) {
      if (!mid->isString()) return base::Error::make("sdpMid is not a string");
      init.sdpMid = mid->asString();
    }
    if (const json::Value* idx = c->find("sdpMLineIndex"); idx != nullptr && !idx->isNull()) {
      auto n = idx->asInt64();
      // The index must be an integer that fits in uint16_t, so 70000 or -1 is refused rather than
      // wrapped; asInt64 gives no value for anything that is not an integer.
      if (!n || *n < 0 || *n > 65535) return base::Error::make("sdpMLineIndex is invalid");
      init.sdpMLineIndex = static_cast<uint16_t>(*n);
    }
    f.candidate = std::move(init);
  }
  return f;
}

}  // namespace probe

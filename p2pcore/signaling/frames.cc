/*
 * Turns signaling frames into single JSON objects and back. encodeSignalFrame writes the object by
 * hand: "type" comes first, every other key is prefixed by a comma, and strings are quoted through
 * base::json::appendQuoted. decodeSignalFrame bounds the message size and lets base::json::read
 * fill a WireFrame through its fields() list. It then converts the candidate separately and moves
 * every other field into a fresh SignalFrame.
 */
#include "p2pcore/signaling/frames.h"

#include <utility>

#include "base/json.h"

namespace p2pcore {
namespace {

// Writes ,"key":"value"; the leading comma is right for every key because "type" always opens the
// object.
void appendString(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  base::json::appendQuoted(out, key);
  out.push_back(':');
  base::json::appendQuoted(out, value);
}

// An empty string is left out, so empty and absent look the same on the wire.
void appendNonEmpty(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) appendString(out, key, value);
}

// The candidate key is written even when empty; sdpMid is written whenever present, even as "",
// and sdpMLineIndex whenever present, even as 0, e.g.
// ,"candidate":{"candidate":"x","sdpMLineIndex":0}.
void appendCandidate(std::string& out, const IceCandidate& c) {
  out.append(",\"candidate\":{\"candidate\":");
  base::json::appendQuoted(out, c.candidate);
  if (c.sdpMid) appendString(out, "sdpMid", *c.sdpMid);
  if (c.sdpMLineIndex) {
    out.append(",\"sdpMLineIndex\":");
    // The index goes out as a bare JSON number, not a string.
    out.append(std::to_string(*c.sdpMLineIndex));
  }
  out.push_back('}');
}

// The frame as it is read: the candidate stays a plain value so that a repeated "candidate"
// key replaces the earlier object instead of merging into it.
struct WireFrame {
  std::string type;
  std::string sdp;
  base::json::Value candidate;
  std::string code;
  std::string path;
  std::string localCandidateType;
  std::string remoteCandidateType;
  std::string protocol;
  std::string transportPolicy;
  std::string profile;
  std::string dataPathPolicy;
  std::string protocolVersion;

  template <class F>
  void fields(F& f) {
    f("type", type);
    f("sdp", sdp);
    f("candidate", candidate);
    f("code", code);
    f("path", path);
    f("localCandidateType", localCandidateType);
    f("remoteCandidateType", remoteCandidateType);
    f("protocol", protocol);
    f("transportPolicy", transportPolicy);
    f("profile", profile);
    f("dataPathPolicy", dataPathPolicy);
    f("protocolVersion", protocolVersion);
  }
};

}  // namespace

std::string encodeSignalFrame(const SignalFrame& frame) {
  std::string out = "{\"type\":";
  base::json::appendQuoted(out, frame.type);
  appendNonEmpty(out, "sdp", frame.sdp);
  if (frame.candidate) appendCandidate(out, *frame.candidate);
  appendNonEmpty(out, "code", frame.code);
  appendNonEmpty(out, "path", frame.path);
  appendNonEmpty(out, "localCandidateType", frame.localCandidateType);
  appendNonEmpty(out, "remoteCandidateType", frame.remoteCandidateType);
  appendNonEmpty(out, "protocol", frame.protocol);
  // Policy and profile keys appear only when their str() is non-empty.
  appendNonEmpty(out, "transportPolicy", frame.transportPolicy.str());
  appendNonEmpty(out, "profile", frame.profile.str());
  appendNonEmpty(out, "dataPathPolicy", frame.dataPathPolicy.str());
  appendNonEmpty(out, "protocolVersion", frame.protocolVersion);
  out.push_back('}');
  return out;
}

base::Result<SignalFrame> decodeSignalFrame(std::string_view message) {
  // Checked before parsing, so an oversized message is never parsed at all.
  if (message.size() > kMaxSignalMessage) return base::Error::make("signaling frame too large");
  WireFrame wire;
  if (base::Error e = base::json::read(message, wire)) return e;
  SignalFrame frame;
  // A candidate left null means the frame carries none; any other value that is not an object
  // fails the message.
  if (!wire.candidate.isNull()) {
    if (!wire.candidate.isObject()) return base::Error::make("candidate is not an object");
    IceCandidate c;
    // The object is then read through IceCandidate's fields(), so a wrong kind of value inside it
    // also fails the whole message.
    if (base::Error e = base::json::readValue(std::move(wire.candidate), c)) return e;
    frame.candidate = std::move(c);
  }
  frame.type = std::move(wire.type);
  frame.sdp = std::move(wire.sdp);
  frame.code = std::move(wire.code);
  frame.path = std::move(wire.path);
  frame.localCandidateType = std::move(wire.localCandidateType);
  frame.remoteCandidateType = std::move(wire.remoteCandidateType);
  frame.protocol = std::move(wire.protocol);
  // The three typed fields are assigned straight from their wire strings.
  frame.transportPolicy = std::move(wire.transportPolicy);
  frame.profile = std::move(wire.profile);
  frame.dataPathPolicy = std::move(wire.dataPathPolicy);
  frame.protocolVersion = std::move(wire.protocolVersion);
  return frame;
}

}  // namespace p2pcore

/*
 * Converts signaling frames to and from JSON text. Encoding builds the object by hand: "type"
 * always comes first, then each other field only when it has a value, with the candidate as a
 * nested object. Decoding rejects oversized messages and reads into wireFrame through its fields()
 * key list. It then checks the candidate's JSON kind before reading it as an iceCandidate, and
 * finally moves every string into the signalFrame.
 */
#include "p2pcore/signal_frames.h"

#include <utility>

#include "base/json.h"

namespace p2pcore {
namespace {

// Each call writes a leading comma. That is correct because "type" is always written first, so
// every later member follows an existing one.
void appendString(std::string& out, std::string_view key, std::string_view value) {
  out.push_back(',');
  base::json::appendQuoted(out, key);
  out.push_back(':');
  base::json::appendQuoted(out, value);
}

// An empty value is left out, so an empty string and a missing key are written the same way.
void appendNonEmpty(std::string& out, std::string_view key, std::string_view value) {
  if (!value.empty()) appendString(out, key, value);
}

// Produces text such as ,"candidate":{"candidate":"…","sdpMid":"0","sdpMLineIndex":0}. The index
// is written as a bare number, and the optional members appear only when set.
void appendCandidate(std::string& out, const iceCandidate& c) {
  out.append(",\"candidate\":{\"candidate\":");
  base::json::appendQuoted(out, c.Candidate);
  if (c.SDPMid) appendString(out, "sdpMid", *c.SDPMid);
  if (c.SDPMLineIndex) {
    out.append(",\"sdpMLineIndex\":");
    out.append(std::to_string(*c.SDPMLineIndex));
  }
  out.push_back('}');
}

// The frame as it is read: the candidate stays a plain value so that a repeated "candidate"
// key replaces the earlier object instead of merging into it.
struct wireFrame {
  std::string Type;
  std::string SDP;
  base::json::Value Candidate;
  std::string Code;
  std::string Path;
  std::string LocalCandidateType;
  std::string RemoteCandidateType;
  std::string Protocol;
  std::string TransportPolicy;
  std::string Profile;
  std::string DataPathPolicy;
  std::string ProtocolVersion;

  // Pairs each JSON key with the member it fills. A key not listed here fills no member.
  template <class F>
  void fields(F& f) {
    f("type", Type);
    f("sdp", SDP);
    f("candidate", Candidate);
    f("code", Code);
    f("path", Path);
    f("localCandidateType", LocalCandidateType);
    f("remoteCandidateType", RemoteCandidateType);
    f("protocol", Protocol);
    f("transportPolicy", TransportPolicy);
    f("profile", Profile);
    f("dataPathPolicy", DataPathPolicy);
    f("protocolVersion", ProtocolVersion);
  }
};

}  // namespace

std::string encodeSignalFrame(const signalFrame& frame) {
  std::string out = "{\"type\":";
  base::json::appendQuoted(out, frame.Type);
  appendNonEmpty(out, "sdp", frame.SDP);
  if (frame.Candidate) appendCandidate(out, *frame.Candidate);
  appendNonEmpty(out, "code", frame.Code);
  appendNonEmpty(out, "path", frame.Path);
  appendNonEmpty(out, "localCandidateType", frame.LocalCandidateType);
  appendNonEmpty(out, "remoteCandidateType", frame.RemoteCandidateType);
  appendNonEmpty(out, "protocol", frame.Protocol);
  // Policy values are written through str(), so a value whose text is empty is left out like any
  // other empty field.
  appendNonEmpty(out, "transportPolicy", frame.TransportPolicy.str());
  appendNonEmpty(out, "profile", frame.Profile.str());
  appendNonEmpty(out, "dataPathPolicy", frame.DataPathPolicy.str());
  appendNonEmpty(out, "protocolVersion", frame.ProtocolVersion);
  out.push_back('}');
  return out;
}

base::Result<signalFrame> decodeSignalFrame(std::string_view message) {
  // The size is checked before any parsing, so an oversized message is never parsed at all.
  if (message.size() > kMaxSignalMessage) return base::Error::make("signaling frame too large");
  wireFrame wire;
  if (base::Error e = base::json::read(message, wire)) return e;
  signalFrame frame;
  // A null or missing candidate leaves frame.Candidate empty. A string, number or array is
  // rejected before any attempt to read it as a candidate.
  if (!wire.Candidate.isNull()) {
    if (!wire.Candidate.isObject()) return base::Error::make("candidate is not an object");
    iceCandidate c;
    // An error from reading the object, such as a member of the wrong type, rejects the whole
    // frame.
    if (base::Error e = base::json::readValue(std::move(wire.Candidate), c)) return e;
    frame.Candidate = std::move(c);
  }
  frame.Type = std::move(wire.Type);
  frame.SDP = std::move(wire.SDP);
  frame.Code = std::move(wire.Code);
  frame.Path = std::move(wire.Path);
  frame.LocalCandidateType = std::move(wire.LocalCandidateType);
  frame.RemoteCandidateType = std::move(wire.RemoteCandidateType);
  frame.Protocol = std::move(wire.Protocol);
  frame.TransportPolicy = std::move(wire.TransportPolicy);
  frame.Profile = std::move(wire.Profile);
  frame.DataPathPolicy = std::move(wire.DataPathPolicy);
  frame.ProtocolVersion = std::move(wire.ProtocolVersion);
  return frame;
}

}  // namespace p2pcore

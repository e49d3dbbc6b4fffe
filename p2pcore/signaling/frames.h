// The JSON frames of the signaling WebSocket: one object per message, the offer and local
// candidates going out, the answer, remote candidates, path reports, errors and close coming in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "p2pcore/types.h"

namespace p2pcore {

inline constexpr std::string_view kSignalOffer = "offer";
inline constexpr std::string_view kSignalAnswer = "answer";
inline constexpr std::string_view kSignalCandidate = "candidate";
inline constexpr std::string_view kSignalPath = "path";
inline constexpr std::string_view kSignalError = "error";
inline constexpr std::string_view kSignalClose = "close";

// Larger incoming messages are invalid frames.
inline constexpr size_t kMaxSignalMessage = 65536;

struct IceCandidate {
  std::string candidate;
  std::optional<std::string> sdpMid;
  std::optional<uint16_t> sdpMLineIndex;

  template <class F>
  void fields(F& f) {
    f("candidate", candidate);
    f("sdpMid", sdpMid);
    f("sdpMLineIndex", sdpMLineIndex);
  }
  friend bool operator==(const IceCandidate&, const IceCandidate&) = default;
};

struct SignalFrame {
  std::string type;
  std::string sdp;
  std::optional<IceCandidate> candidate;
  std::string code;
  std::string path;
  std::string localCandidateType;
  std::string remoteCandidateType;
  std::string protocol;
  p2pcore::TransportPolicy transportPolicy;
  ConnectionProfile profile;
  p2pcore::TransportPolicy dataPathPolicy;
  std::string protocolVersion;
};

// "type" always, a present candidate always with its "candidate" key and every optional key it
// holds (also "" and 0); the other keys only when not empty. Strings get the HTML-safe escapes.
std::string encodeSignalFrame(const SignalFrame& frame);

// A fresh frame from one message: keys match without regard to case, unknown keys are ignored,
// a repeated key takes its last value and a value of the wrong kind fails the whole message.
// JSON null reads as a frame with no type.
base::Result<SignalFrame> decodeSignalFrame(std::string_view message);

}  // namespace p2pcore

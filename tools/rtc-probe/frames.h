// Signaling frames on standard input and output, one JSON object per line, shaped like
// the gateway's: offer, answer and candidate.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"
#include "rtc/peer_connection/types.h"

namespace probe {

struct Frame {
  std::string type;  // "offer", "answer", "candidate", or anything else (ignored)
  std::string sdp;
  std::optional<rtc::IceCandidateInit> candidate;
};

std::string encodeDescription(const rtc::SessionDescription& d);
std::string encodeCandidate(const rtc::IceCandidateInit& c);
// Unknown keys are ignored; keys of the wrong type make the frame invalid.
base::Result<Frame> decodeFrame(std::string_view line);

}  // namespace probe

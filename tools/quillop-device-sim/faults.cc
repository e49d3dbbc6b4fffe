/*
 * Maps each Fault to and from its wire name through one table, which both lookups scan linearly.
 * It also defines the two sets of strike faults that are tested to decide when a strike hits.
 */
#include "tools/quillop-device-sim/faults.h"

#include <array>
#include <utility>

namespace devsim {
namespace {

// The array size must equal the entry count. A Fault missing from the table would fail to parse
// and would print as "none".
constexpr std::array<std::pair<Fault, std::string_view>, 26> kNames{{
    {Fault::kNone, "none"},
    {Fault::kNoAnswer, "no-answer"},
    {Fault::kError, "error"},
    {Fault::kClose, "close"},
    {Fault::kRelayCandidate, "relay-candidate"},
    {Fault::kNoSubprotocol, "no-subprotocol"},
    {Fault::kWrongSubprotocol, "wrong-subprotocol"},
    {Fault::kForeignSubprotocol, "foreign-subprotocol"},
    {Fault::kRedirect, "redirect"},
    {Fault::kNoPath, "no-path"},
    {Fault::kRelayPath, "relay-path"},
    {Fault::kNoIce, "no-ice"},
    {Fault::kDrop, "drop"},
    {Fault::kOversizeFrame, "oversize-frame"},
    {Fault::kGarbageText, "garbage-text"},
    {Fault::kGarbageBinary, "garbage-binary"},
    {Fault::kCloseChannel, "close-channel"},
    {Fault::kSctpAbort, "sctp-abort"},
    {Fault::kAbortAssociation, "abort-association"},
    {Fault::kStopConsent, "stop-consent"},
    {Fault::kLateResponses, "late-responses"},
    {Fault::kBinaryFrames, "binary-frames"},
    {Fault::kAnswerTwice, "answer-twice"},
    {Fault::kCandidatesFirst, "candidates-first"},
    {Fault::kPathFirst, "path-first"},
    {Fault::kIgnoreClose, "ignore-close"},
}};

}  // namespace

std::optional<Fault> parseFault(std::string_view name) {
  // An empty name means no fault, the same as "none".
  if (name.empty()) return Fault::kNone;
  for (const auto& [fault, text] : kNames) {
    if (text == name) return fault;
  }
  return std::nullopt;
}

std::string_view faultName(Fault fault) {
  for (const auto& [f, text] : kNames) {
    if (f == fault) return text;
  }
  // This is reached only for a value with no table entry.
  return "none";
}

bool strikesAtOffer(Fault fault) {
  return fault == Fault::kDrop || fault == Fault::kOversizeFrame || fault == Fault::kGarbageText ||
         fault == Fault::kGarbageBinary;
}

bool strikesAfterOpen(Fault fault) {
  // Every strike that can replace the answer can also hit after the channel opens. So this set is
  // strikesAtOffer plus the four strikes the device carries out on its own connection.
  return strikesAtOffer(fault) || fault == Fault::kCloseChannel || fault == Fault::kSctpAbort ||
         fault == Fault::kAbortAssociation || fault == Fault::kStopConsent;
}

}  // namespace devsim

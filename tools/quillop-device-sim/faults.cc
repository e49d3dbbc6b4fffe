#include "tools/quillop-device-sim/faults.h"

#include <array>
#include <utility>

namespace devsim {
namespace {

constexpr std::array<std::pair<Fault, std::string_view>, 15> kNames{{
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
    {Fault::kLateResponses, "late-responses"},
}};

}  // namespace

std::optional<Fault> parseFault(std::string_view name) {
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
  return "none";
}

}  // namespace devsim

// Scripted misbehaviour of the gateway or the device, chosen per minted ticket.
#pragma once

#include <optional>
#include <string_view>

namespace devsim {

enum class Fault {
  kNone,
  kNoAnswer,            // read the offer, then say nothing
  kError,               // answer the offer with an "error" frame (code from the ticket's faultCode)
  kClose,               // answer the offer with a "close" frame
  kRelayCandidate,      // trickle a relay candidate after the answer
  kNoSubprotocol,       // accept the upgrade without selecting a subprotocol
  kWrongSubprotocol,    // select the connect-token subprotocol instead of the signaling one
  kForeignSubprotocol,  // select a subprotocol that was not offered
  kRedirect,            // answer the upgrade with a redirect
  kNoPath,              // never send a "path" frame
  kRelayPath,           // report a relayed pair whatever the device selected
  kNoIce,               // drop every candidate both ways, so no pair ever forms
  kDrop,                // cut the WebSocket (no close frame) after the DataChannel opens
  kOversizeFrame,       // send a signaling message over 64 KiB after the DataChannel opens
  kLateResponses,       // keep sending frames for a request after its end frame
};

// Wire names: "no-answer", "error", "close", "relay-candidate", "no-subprotocol",
// "wrong-subprotocol", "foreign-subprotocol", "redirect", "no-path", "relay-path", "no-ice",
// "drop", "oversize-frame", "late-responses"; "" and "none" are kNone.
std::optional<Fault> parseFault(std::string_view name);
std::string_view faultName(Fault fault);

}  // namespace devsim

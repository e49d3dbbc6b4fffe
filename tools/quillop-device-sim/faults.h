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
  // The strikes below hit once, faultDelayMs after the DataChannel opens, or in place of
  // the answer when the ticket says faultAt "offer" (the first four only).
  kDrop,              // cut the WebSocket (no close frame)
  kOversizeFrame,     // send a signaling message over 64 KiB
  kGarbageText,       // send a text message that is not JSON
  kGarbageBinary,     // send a binary message that is not JSON
  kCloseChannel,      // the device closes the DataChannel
  kSctpAbort,         // the device closes its peer connection: an SCTP ABORT, then close_notify
  kAbortAssociation,  // the device's SCTP association aborts; DTLS and ICE stay up
  kStopConsent,       // the device stops answering ICE checks, consent checks included
  kLateResponses,     // keep sending frames for a request after its end frame
  kBinaryFrames,      // send every signaling frame as a binary message
  kAnswerTwice,       // send the answer, then the same answer again
  kCandidatesFirst,   // hold the answer back until a candidate has gone out
  kPathFirst,         // send direct path evidence before the answer, and none later
  // From the client's "close" frame on, the gateway reads and sends nothing: the WebSocket
  // close gets no answer, and the connection stays until the client drops it.
  kIgnoreClose,
};

// Wire names: "no-answer", "error", "close", "relay-candidate", "no-subprotocol",
// "wrong-subprotocol", "foreign-subprotocol", "redirect", "no-path", "relay-path", "no-ice",
// "drop", "oversize-frame", "garbage-text", "garbage-binary", "close-channel", "sctp-abort",
// "abort-association", "stop-consent", "late-responses", "binary-frames", "answer-twice",
// "candidates-first", "path-first", "ignore-close"; "" and "none" are kNone.
std::optional<Fault> parseFault(std::string_view name);
std::string_view faultName(Fault fault);
// Faults that strike once the DataChannel is open (see above).
bool strikesAfterOpen(Fault fault);
// Strikes that may instead replace the answer to the offer.
bool strikesAtOffer(Fault fault);

}  // namespace devsim

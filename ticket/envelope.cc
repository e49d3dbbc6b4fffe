#include "ticket/envelope.h"

namespace ticket {

bool validIdentifier(std::string_view id) {
  return !id.empty() && id.size() <= 128 &&
         id.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

base::Result<DecodedLine> decodeEnvelope(std::string_view line) {
  // Parsed once; the operation reads its own message from the same document.
  auto doc = base::json::parse(line);
  if (!doc) return base::Error::wrap("undecodable envelope", doc.error());
  DecodedLine out{Envelope{}, std::move(*doc)};
  if (base::Error err = base::json::readValue(out.doc, out.env)) {
    return base::Error::wrap("undecodable envelope", err);
  }
  return out;
}

std::string_view envelopeRefusal(const Envelope& env) {
  // The checks run in this order; the caller echoes the offending values as received.
  if (!validIdentifier(env.requestId)) return kCodeInvalidMessage;
  if (env.protocolVersion != kIpcProtocolVersion) return kCodeProtocolMismatch;
  return {};
}

}  // namespace ticket

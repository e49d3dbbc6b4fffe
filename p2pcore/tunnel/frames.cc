/*
 * Builds the JSON text of outgoing request frames and parses incoming response frames.
 * encodeRequestFrame writes each key directly into one pre-sized string in a fixed order, with
 * appendHeaders writing the header map as an object of string arrays. decodeResponseFrame parses
 * with "bodyBase64" marked as borrowable, fills HttpResponseFrame through its fields() list, then
 * keeps the long Base64 text as a view into the message rather than as an owned copy.
 */
#include "p2pcore/tunnel/frames.h"

#include <utility>

#include "base/base64.h"
#include "base/json.h"

namespace p2pcore {
namespace {

// The leading comma is right for every key here, because "type" is always written first without
// one.
void appendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  base::json::appendQuoted(out, key);
  out.push_back(':');
}

void appendHeaders(std::string& out, const HeaderMap& headers) {
  out.push_back('{');
  bool firstName = true;
  for (const auto& [name, values] : headers) {  // std::map: ascending byte order
    if (!firstName) out.push_back(',');
    firstName = false;
    base::json::appendQuoted(out, name);
    out.append(":[");
    for (size_t i = 0; i < values.size(); ++i) {
      if (i > 0) out.push_back(',');
      base::json::appendQuoted(out, values[i]);
    }
    out.push_back(']');
  }
  out.push_back('}');
}

}  // namespace

std::string encodeRequestFrame(const HttpRequestFrame& frame) {
  std::string out;
  out.reserve(64 + frame.id.size() + frame.method.size() + frame.path.size() +
              frame.bodyBase64.size() + base::base64::encodedSize(frame.body.size()));
  out.append("{\"type\":");
  base::json::appendQuoted(out, frame.type);
  appendKey(out, "id");
  base::json::appendQuoted(out, frame.id);
  if (!frame.method.empty()) {
    appendKey(out, "method");
    base::json::appendQuoted(out, frame.method);
  }
  if (!frame.path.empty()) {
    appendKey(out, "path");
    base::json::appendQuoted(out, frame.path);
  }
  if (!frame.headers.empty()) {
    appendKey(out, "headers");
    appendHeaders(out, frame.headers);
  }
  // An explicit bodyBase64 takes precedence over body. When both are empty, no body key is written
  // at all.
  if (!frame.bodyBase64.empty()) {
    appendKey(out, "bodyBase64");
    base::json::appendQuoted(out, frame.bodyBase64);
  } else if (!frame.body.empty()) {
    // Base64 needs no escapes: quoting it would only copy it once more.
    appendKey(out, "bodyBase64");
    out.push_back('"');
    base::base64::encodeTo(frame.body, out);
    out.push_back('"');
  }
  out.push_back('}');
  return out;
}

base::Result<HttpResponseFrame> decodeResponseFrame(std::string_view message) {
  // A chunk's Base64 is most of the message and is only decoded: it stays where it is.
  base::json::Borrowing borrowing;
  borrowing.key = "bodyBase64";
  auto tree = base::json::parse(message, borrowing);
  if (!tree.ok()) return tree.error();
  HttpResponseFrame frame;
  if (base::Error e = base::json::readValue(std::move(*tree), frame)) return e;
  // A view whose data differs from the owned string's means the value was left in the message.
  // Clearing the copy makes bodyBase64Text() return the borrowed view.
  if (const std::string_view text = borrowing.resolve(frame.bodyBase64);
      text.data() != frame.bodyBase64.data()) {
    frame.borrowedBodyBase64 = text;
    frame.bodyBase64.clear();
  }
  return frame;
}

}  // namespace p2pcore

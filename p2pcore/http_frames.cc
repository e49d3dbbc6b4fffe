/*
 * Encodes outgoing HTTP request frames as JSON by hand and decodes incoming response frames
 * through the JSON reader. The encoder always writes type and id, and adds method, path, headers
 * and bodyBase64 only when they are non-empty. Headers become an object that maps each name to an
 * array of its values, written in the map's own key order, so equal input always gives the same
 * text.
 */
#include "p2pcore/http_frames.h"

#include <utility>

#include "base/json.h"

namespace p2pcore {
namespace {

// Writes the comma before the key, so it may only follow a member that is already written; "type"
// is written without it.
void appendKey(std::string& out, std::string_view key) {
  out.push_back(',');
  base::json::appendQuoted(out, key);
  out.push_back(':');
}

void appendHeaders(std::string& out, const headerMap& headers) {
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

std::string encodeRequestFrame(const httpRequestFrame& frame) {
  std::string out;
  // The 64 bytes roughly cover the fixed keys and punctuation; headers are not counted, so the
  // string may still grow.
  out.reserve(64 + frame.Method.size() + frame.Path.size() + frame.BodyBase64.size());
  out.append("{\"type\":");
  base::json::appendQuoted(out, frame.Type);
  appendKey(out, "id");
  base::json::appendQuoted(out, frame.ID);
  if (!frame.Method.empty()) {
    appendKey(out, "method");
    base::json::appendQuoted(out, frame.Method);
  }
  if (!frame.Path.empty()) {
    appendKey(out, "path");
    base::json::appendQuoted(out, frame.Path);
  }
  if (!frame.Headers.empty()) {
    appendKey(out, "headers");
    appendHeaders(out, frame.Headers);
  }
  if (!frame.BodyBase64.empty()) {
    appendKey(out, "bodyBase64");
    base::json::appendQuoted(out, frame.BodyBase64);
  }
  out.push_back('}');
  return out;
}

// Any error from the JSON reader is returned unchanged; handleHTTPFrame checks the fields
// afterwards.
base::Result<httpResponseFrame> decodeResponseFrame(std::string_view message) {
  httpResponseFrame frame;
  if (base::Error e = base::json::read(message, frame)) return e;
  return frame;
}

}  // namespace p2pcore

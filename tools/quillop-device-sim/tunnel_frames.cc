/*
 * Reads request frames from JSON and writes the four kinds of response frame. Start, end and error
 * frames go through the ResponseFrame field list. Chunk frames are assembled by hand, so the
 * Base64 body is encoded straight into the output string.
 */
#include "tools/quillop-device-sim/tunnel_frames.h"

#include "base/base64.h"
#include "base/json.h"

namespace devsim {
namespace {

namespace json = base::json;

// The response frame, written with its keys in this order and empty ones left out.
struct ResponseFrame {
  std::string type;
  std::string id;
  int64_t status = 0;
  HeaderMap headers;
  std::string bodyBase64;
  std::string code;

  // Visits each key with its member; the order of these calls is the key order that
  // json::writeFields writes.
  template <class F>
  void fields(F& f) {
    f("type", type);
    f("id", id);
    f("status", status);
    f("headers", headers);
    f("bodyBase64", bodyBase64);
    f("code", code);
  }
};

}  // namespace

base::Result<RequestFrame> decodeRequestFrame(std::string_view message) {
  RequestFrame frame;
  // A read error is returned as the Result's error; on success the filled frame is returned.
  if (auto err = json::read(message, frame)) return err;
  return frame;
}

std::string responseStartFrame(const std::string& id, int status, const HeaderMap& headers) {
  ResponseFrame f{"http.response.start", id, status, headers, "", ""};
  return json::writeFields(f);
}

std::string responseChunkFrame(const std::string& id, std::string_view body) {
  std::string out = R"({"type":"http.response.chunk","id":)";
  // Reserving room for the id and the encoded body up front lets encodeTo append in place.
  out.reserve(out.size() + id.size() + 32 + base::base64::encodedSize(body.size()));
  json::appendQuoted(out, id);
  if (!body.empty()) {
    // Base64 needs no escapes: it is encoded where it lies in the frame.
    out += R"(,"bodyBase64":")";
    base::base64::encodeTo(body, out);
    out += '"';
  }
  out += '}';
  return out;
}

std::string responseEndFrame(const std::string& id) {
  // Status 0 and the empty fields are left out, so the end frame carries only type and id.
  return json::writeFields(ResponseFrame{"http.response.end", id, 0, {}, "", ""});
}

std::string responseErrorFrame(const std::string& id, const std::string& code) {
  return json::writeFields(ResponseFrame{"http.response.error", id, 0, {}, "", code});
}

}  // namespace devsim

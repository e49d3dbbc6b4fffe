// The JSON frames of the HTTP tunnel: requests go out as "http.request" or as a chunked
// start/chunk/end sequence, responses come back as start/chunk/end or error frames. One frame
// per DataChannel message.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"
#include "p2pcore/tunnel/pending.h"

namespace p2pcore {

inline constexpr std::string_view kFrameRequest = "http.request";
inline constexpr std::string_view kFrameRequestStart = "http.request.start";
inline constexpr std::string_view kFrameRequestChunk = "http.request.chunk";
inline constexpr std::string_view kFrameRequestEnd = "http.request.end";
inline constexpr std::string_view kFrameResponseStart = "http.response.start";
inline constexpr std::string_view kFrameResponseChunk = "http.response.chunk";
inline constexpr std::string_view kFrameResponseEnd = "http.response.end";
inline constexpr std::string_view kFrameResponseError = "http.response.error";

// Bodies up to this size go in one "http.request" frame; larger ones are sent in chunks of it.
inline constexpr size_t kRequestChunkSize = 32768;
inline constexpr size_t kMaxRequestBody = 2097152;
inline constexpr size_t kMaxResponseBody = 16777216;
// Larger messages from the device are refused before any decoding.
inline constexpr size_t kMaxResponseFrame = 262144;

struct HttpRequestFrame {
  std::string type;
  std::string id;
  std::string method;
  std::string path;
  HeaderMap headers;
  std::string bodyBase64;
  // Bytes written as "bodyBase64" when that is empty, encoded straight into the frame; they
  // must outlive the encoding.
  std::string_view body;
};

// "type" and "id" always; the other keys only when not empty, in declaration order, header
// names in ascending byte order, strings with the HTML-safe escapes.
std::string encodeRequestFrame(const HttpRequestFrame& frame);

struct HttpResponseFrame {
  std::string type;
  std::string id;
  int64_t status = 0;
  HeaderMap headers;
  std::string bodyBase64;
  std::string code;
  // A long "bodyBase64" is left in the message instead (valid while the message is).
  std::string_view borrowedBodyBase64;

  std::string_view bodyBase64Text() const {
    return borrowedBodyBase64.empty() ? std::string_view(bodyBase64) : borrowedBodyBase64;
  }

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

// Keys match without regard to case and unknown keys are ignored; a repeated "headers" object
// merges into the earlier one. A value of the wrong kind fails the whole message. The frame
// may refer into `message` (bodyBase64Text()).
base::Result<HttpResponseFrame> decodeResponseFrame(std::string_view message);

}  // namespace p2pcore

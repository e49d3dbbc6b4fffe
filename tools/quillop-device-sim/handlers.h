// What the device answers to a tunnelled request. Built in, under /sim/:
//   /sim/echo           200 with the request's body, method and path (X-Sim-Method, X-Sim-Path)
//   /sim/info           200 with a small JSON document about the device
//   /sim/bytes/N        200 with N bytes of a fixed pattern (at most 64 MiB)
//   /sim/digest         200 with {"bytes":N,"sha256":"<hex>"} of the request body
//   /sim/status/N       status N (0..999), a short text body
//   /sim/error/CODE     an http.response.error frame with CODE
//   /sim/slow/MS        200 after MS milliseconds (at most 10 minutes)
//   /sim/never          a start frame, then nothing: the response never ends
//   /sim/together/K/N   as /sim/bytes/N, held until K of these are waiting on the channel; then
//                       their frames go out in turns, one chunk of each per round
// Any other path goes to the --forward-to server when one is set, else 404.
#pragma once

#include <chrono>
#include <string>

#include "tools/quillop-device-sim/tunnel_frames.h"

namespace devsim {

struct TunnelRequest {
  std::string id;
  std::string method;
  std::string path;  // the request target: path and query
  HeaderMap headers;
  std::string body;
  bool chunked = false;
};

struct TunnelReply {
  int status = 200;
  HeaderMap headers;
  std::string body;
  std::string errorCode;               // when set, an error frame is the whole answer
  std::chrono::milliseconds delay{0};  // before the start frame
  bool neverEnd = false;               // the start frame, then silence
  size_t together = 0;                 // answers sent in turns once this many wait (0: alone)
};

struct HandlerContext {
  std::string forwardTo;  // http://HOST:PORT, or empty
  std::string deviceId;
  std::string streamId;
};

// May block (forwarding, never longer than the forward time-out).
TunnelReply handleRequest(const HandlerContext& context, const TunnelRequest& request);

// The body /sim/bytes/N sends: byte i is (i * 131 + 7) mod 256.
std::string patternBytes(size_t n);

}  // namespace devsim

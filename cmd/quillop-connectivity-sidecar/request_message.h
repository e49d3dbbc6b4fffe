// The request message and the checks a request makes before its session is looked up: the
// message, the relative path, the Base64 body and its size, the method, and the headers in
// their canonical form.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/url.h"
#include "p2pcore/tunnel/request.h"

namespace sidecar {

// The HTTP request as the host describes it.
struct HttpRequestWire {
  std::string method;
  std::string relativePath;
  std::map<std::string, std::vector<std::string>> headers;
  std::string bodyBase64;

  void fields(base::json::Fields& f) {
    f("method", method);
    f("relative_path", relativePath);
    f("headers", headers);
    f("body_base64", bodyBase64);
  }
};

struct RequestMessage {
  int64_t protocolVersion = 0;
  std::string type;
  std::string operation;
  std::string requestId;
  std::string sessionId;
  HttpRequestWire request;

  void fields(base::json::Fields& f) {
    f("protocol_version", protocolVersion);
    f("type", type);
    f("operation", operation);
    f("request_id", requestId);
    f("session_id", sessionId);
    f("request", request);
  }
};

inline constexpr size_t kMaxRelativePathBytes = 2048;
// The Base64 length of the largest request body.
inline constexpr size_t kMaxRequestBase64 = 2'796'204;
inline constexpr size_t kMaxRequestBodyBytes = 2'097'152;
inline constexpr size_t kMaxResponseBodyBytes = 16'777'216;

// A path beginning with a single "/", with an optional query: no scheme, user information,
// host or fragment, no backslash, valid percent escapes, 1 to 2,048 bytes.
base::Result<base::url::Url> parseRelativePath(std::string_view text);

// An HTTP token: one or more of the RFC 9110 token characters.
bool httpToken(std::string_view text);

// "content-type" -> "Content-Type": the first letter and each letter after a hyphen upper
// case, the others lower case. A key holding a byte that a field name cannot hold (a space,
// say) is returned unchanged.
std::string canonicalHeaderKey(std::string_view key);

// What a request hands to the core once the sidecar's own checks have passed.
struct RequestInput {
  std::string sessionId;
  std::shared_ptr<p2pcore::HttpRequest> request;
};

// Reads `doc` as a request message (moving its strings out) and runs the checks in order. A
// refusal is an error whose text is the code to answer ("IPC_INVALID_MESSAGE",
// "SDK_REQUEST_INVALID" or "SDK_REQUEST_TOO_LARGE"); nothing else of it reaches the host.
base::Result<RequestInput> prepareRequest(base::json::Value&& doc);

}  // namespace sidecar

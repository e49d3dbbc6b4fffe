// The HTTP request a caller hands to a session's doRequest, and the response it gets back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "p2pcore/tunnel/pending.h"

namespace p2pcore {

// A request body: read to its end, then closed, by doRequest.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Appends at most `max` bytes to `out` and returns how many; 0 at the end of the body.
  virtual base::Result<size_t> read(std::string& out, size_t max) = 0;
  virtual void close() = 0;
};

// A body over bytes in memory.
std::shared_ptr<RequestBody> bytesBody(std::string bytes);

struct HttpRequest {
  std::string method;
  // Only a relative reference is carried: no scheme, host, user information or fragment.
  std::optional<base::url::Url> url;
  std::string host;  // must stay empty
  HeaderMap header;
  std::shared_ptr<RequestBody> body;  // optional
  base::ContextPtr context;           // optional; a background context when absent
};

struct HttpResponse {
  int statusCode = 0;
  std::string status;  // "200 OK"; a code without a registered phrase gives "299 "
  HeaderMap header;
  std::string body;
  std::shared_ptr<const HttpRequest> request;
};

}  // namespace p2pcore

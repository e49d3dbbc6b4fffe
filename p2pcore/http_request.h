// The HTTP request a caller hands to a session's Do, and the response it gets back.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "base/url.h"
#include "p2pcore/pending.h"

namespace p2pcore {

// A request body: read to its end, then closed, by Do.
class RequestBody {
 public:
  virtual ~RequestBody() = default;
  // Appends at most `max` bytes to `out` and returns how many; 0 at the end of the body.
  virtual base::Result<size_t> read(std::string& out, size_t max) = 0;
  virtual void close() = 0;
};

// A body over bytes in memory.
std::shared_ptr<RequestBody> bytesBody(std::string bytes);

struct HTTPRequest {
  std::string Method;
  // Only a relative reference is carried: no scheme, host, user information or fragment.
  std::optional<base::url::Url> URL;
  std::string Host;  // must stay empty
  headerMap Header;
  std::shared_ptr<RequestBody> Body;  // optional
  base::ContextPtr Context;           // optional; a background context when absent
};

struct HTTPResponse {
  int StatusCode = 0;
  std::string Status;  // "200 OK"; a code without a registered phrase gives "299 "
  headerMap Header;
  std::string Body;
  std::shared_ptr<const HTTPRequest> Request;
};

}  // namespace p2pcore

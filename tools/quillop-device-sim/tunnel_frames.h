// The HTTP tunnel's frames as the device sees them: requests come in (whole, or chunked as
// start, chunks and end), responses go out as start, chunks and end, or an error frame.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace devsim {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct RequestFrame {
  std::string type;
  std::string id;
  std::string method;
  std::string path;
  HeaderMap headers;
  std::string bodyBase64;

  template <class F>
  void fields(F& f) {
    f("type", type);
    f("id", id);
    f("method", method);
    f("path", path);
    f("headers", headers);
    f("bodyBase64", bodyBase64);
  }
};

// Keys match without regard to case; a value of the wrong kind fails the whole message.
base::Result<RequestFrame> decodeRequestFrame(std::string_view message);

std::string responseStartFrame(const std::string& id, int status, const HeaderMap& headers);
std::string responseChunkFrame(const std::string& id, std::string_view body);
std::string responseEndFrame(const std::string& id);
std::string responseErrorFrame(const std::string& id, const std::string& code);

}  // namespace devsim

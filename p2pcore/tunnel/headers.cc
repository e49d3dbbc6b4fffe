#include "p2pcore/tunnel/headers.h"

#include <string_view>

namespace p2pcore {
namespace {

bool hasLineBreak(std::string_view s) {
  return s.find_first_of("\r\n") != std::string_view::npos;
}

}  // namespace

bool validHeaders(const HeaderMap& headers) {
  if (headers.size() > kMaxHeaderNames) return false;
  size_t values = 0;
  size_t bytes = 0;
  for (const auto& [name, list] : headers) {
    if (name.empty() || hasLineBreak(name) || list.empty()) return false;
    bytes += name.size();
    if (bytes > kMaxHeaderBytes) return false;
    for (const std::string& value : list) {
      if (hasLineBreak(value)) return false;
      ++values;
      bytes += value.size();
      if (values > kMaxHeaderValues || bytes > kMaxHeaderBytes) return false;
    }
  }
  return true;
}

}  // namespace p2pcore

#include "p2pcore/tunnel/request_rules.h"

#include <array>

#include "base/crypto.h"

namespace p2pcore {
namespace {

// The path as written is used when it is already in escaped form and means the decoded path;
// otherwise the decoded path is escaped afresh.
bool usableRawPath(const base::url::Url& url) {
  if (url.rawPath.empty() || !base::url::isEscapedPath(url.rawPath)) return false;
  auto decoded = base::url::unescape(url.rawPath);
  return decoded.ok() && *decoded == url.path;
}

}  // namespace

bool allowedMethod(std::string_view method) {
  static constexpr std::array<std::string_view, 7> kAllowed = {"GET",   "HEAD",   "POST",   "PUT",
                                                               "PATCH", "DELETE", "OPTIONS"};
  for (std::string_view m : kAllowed) {
    if (method == m) return true;
  }
  return false;
}

std::string requestTarget(const base::url::Url& url) {
  std::string target = usableRawPath(url) ? url.rawPath : base::url::escapePath(url.path);
  if (target.empty()) target.push_back('/');
  if (url.hasQuery) {
    target.push_back('?');
    target.append(url.rawQuery);
  }
  return target;
}

base::Result<std::string> newRequestId() {
  auto bytes = base::crypto::randomBytes(16);
  if (!bytes.ok()) return bytes.error();
  static constexpr char kHex[] = "0123456789abcdef";
  std::string id;
  id.reserve(32);
  for (char ch : *bytes) {
    auto c = static_cast<unsigned char>(ch);
    id.push_back(kHex[c >> 4]);
    id.push_back(kHex[c & 0xF]);
  }
  return id;
}

}  // namespace p2pcore

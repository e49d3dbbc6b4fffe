#include "cmd/quillop-connectivity-sidecar/request_message.h"

#include "base/base64.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"
#include "p2pcore/errors.h"

namespace sidecar {
namespace {

struct TokenTable {
  bool token[256] = {};
  constexpr TokenTable() {
    for (int c = '0'; c <= '9'; ++c) token[c] = true;
    for (int c = 'a'; c <= 'z'; ++c) token[c] = token[c - 'a' + 'A'] = true;
    for (char c : std::string_view("!#$%&'*+-.^_`|~")) token[static_cast<unsigned char>(c)] = true;
  }
};
constexpr TokenTable kToken;

bool tokenByte(char c) {
  return kToken.token[static_cast<unsigned char>(c)];
}

base::Error refuse(std::string_view code) {
  return base::Error::make(std::string(code));
}

}  // namespace

base::Result<base::url::Url> parseRelativePath(std::string_view text) {
  const base::Error invalid = base::Error::make("relative path is invalid");
  if (text.empty() || text.size() > kMaxRelativePathBytes ||
      text.find('\\') != std::string_view::npos) {
    return invalid;
  }
  auto url = base::url::parseReference(text);
  if (!url.ok()) return invalid;
  if (!url->scheme.empty() || url->hasAuthority || url->hasUserinfo || !url->host.empty() ||
      url->hasFragment) {
    return invalid;
  }
  // Judged on the decoded path: "/%2Fhost" would otherwise reach the device as "//host".
  if (url->path.empty() || url->path[0] != '/' || url->path.starts_with("//")) return invalid;
  return url;
}

bool httpToken(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!tokenByte(c)) return false;
  }
  return true;
}

std::string canonicalHeaderKey(std::string_view key) {
  std::string out(key);
  for (char c : key) {
    if (!tokenByte(c)) return out;
  }
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
  return out;
}

base::Result<RequestInput> prepareRequest(base::json::Value&& doc) {
  RequestMessage msg;
  if (base::json::readValue(std::move(doc), msg) || msg.type != "request" ||
      msg.sessionId.empty()) {
    return refuse(kCodeInvalidMessage);
  }
  HttpRequestWire& wire = msg.request;
  auto url = parseRelativePath(wire.relativePath);
  if (!url.ok()) return refuse(p2pcore::kSdkRequestInvalid);
  // Refused before decoding, even when line breaks would leave a body small enough.
  if (wire.bodyBase64.size() > kMaxRequestBase64) return refuse(p2pcore::kSdkRequestTooLarge);
  // Decoded where it lies: the text is not needed afterwards.
  std::string body = std::move(wire.bodyBase64);
  if (base::base64::decodeInPlace(body, /*skipLineBreaks=*/true)) {
    return refuse(p2pcore::kSdkRequestInvalid);
  }
  if (body.size() > kMaxRequestBodyBytes) return refuse(p2pcore::kSdkRequestTooLarge);

  auto request = std::make_shared<p2pcore::HttpRequest>();
  request->method = wire.method.empty() ? "GET" : std::move(wire.method);
  // Only the token shape is the sidecar's to check; the core decides which methods it carries.
  if (!httpToken(request->method)) return refuse(p2pcore::kSdkRequestInvalid);
  request->url = std::move(*url);
  if (!body.empty()) request->body = p2pcore::bytesBody(std::move(body));
  // The request runs until the core's own time-out; a signal ends it only by closing the session.
  request->context = base::Context::background();
  for (auto& [key, values] : wire.headers) {
    if (values.empty()) continue;
    std::vector<std::string>& field = request->header[canonicalHeaderKey(key)];
    for (std::string& v : values) field.push_back(std::move(v));
  }
  return RequestInput{std::move(msg.sessionId), std::move(request)};
}

}  // namespace sidecar

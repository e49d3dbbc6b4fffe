// doRequest: admitting one HTTP request, sending it and waiting for the device's response.
#include <functional>
#include <optional>
#include <utility>

#include "base/scope_exit.h"
#include "p2pcore/errors.h"
#include "p2pcore/tunnel/headers.h"
#include "p2pcore/tunnel/request_rules.h"
#include "p2pcore/tunnel/status.h"
#include "p2pcore/tunnel/tunnel.h"

namespace p2pcore {
namespace {

// Requests admitted over a session's whole life, whatever their outcome.
constexpr int64_t kMaxRequestsPerSession = 1024;

base::Error invalid(std::string cause) {
  return makeError(kSdkRequestInvalid, std::move(cause));
}

// Closes the body on every way out of doRequest.
struct BodyCloser {
  std::shared_ptr<RequestBody> body;
  ~BodyCloser() {
    if (body) body->close();
  }
};

bool relativeOnly(const HttpRequest& r) {
  const base::url::Url& u = *r.url;
  if (!u.scheme.empty() || u.hasAuthority || u.hasUserinfo || u.hasFragment) return false;
  if (!r.host.empty()) return false;
  auto host = r.header.find("Host");
  return host == r.header.end() || host->second.empty() || host->second.front().empty();
}

// Reads one byte past the limit so that an oversized body is told apart from a full one.
base::Result<std::string> readBody(RequestBody* body) {
  std::string out;
  if (body == nullptr) return out;
  while (out.size() <= kMaxRequestBody) {
    auto n = body->read(out, kMaxRequestBody + 1 - out.size());
    if (!n.ok()) return makeError(kSdkRequestInvalid, n.error());
    if (*n == 0) break;
  }
  if (out.size() > kMaxRequestBody) return makeError(kSdkRequestTooLarge);
  return out;
}

bool pathMatchesPolicy(const Snapshot& snap) {
  if (snap.transportPolicy == TransportPolicy::kDirectOnly) return snap.path == PathState::kDirect;
  if (snap.transportPolicy == TransportPolicy::kTurnOnly) {
    return snap.path == PathState::kTurnRelayed;
  }
  return true;
}

}  // namespace

base::Result<HttpResponse> HttpTunnel::doRequest(
    const std::shared_ptr<const HttpRequest>& request) {
  BodyCloser closer{request ? request->body : nullptr};
  if (!request || !request->url) return invalid("request URL is required");
  if (!relativeOnly(*request)) return invalid("only relative request paths are allowed");
  std::string target = requestTarget(*request->url);
  if (target.empty() || target[0] != '/' || target.starts_with("//")) {
    return invalid("request path is invalid");
  }
  if (!allowedMethod(request->method)) return invalid("request method is not allowed");
  if (!validHeaders(request->header)) return invalid("request headers exceed limits");
  auto body = readBody(request->body.get());
  if (!body.ok()) return body.error();

  Snapshot snap = state_.snapshot();
  if (snap.state != ConnectionState::kConnected) {
    return makeError(kSdkConnectionClosed, "P2P session is not connected");
  }
  if (!pathMatchesPolicy(snap)) {
    return makeError(kSdkPathPolicyFailed, "selected path no longer satisfies transport policy");
  }

  auto [requestCtx, cancelRequest] = base::Context::withTimeout(
      request->context ? request->context : base::Context::background(), config_.requestTimeout);
  base::ScopeExit endRequest{cancelRequest};

  auto id = newRequestId();
  if (!id.ok()) return makeError(kSdkRequestInvalid, id.error());

  std::shared_ptr<base::Channel<ResponseResult>> result;
  {
    std::lock_guard lock(pendingMu_);
    if (static_cast<int64_t>(pending_.size()) >= config_.maxInFlight) {
      return makeError(kSdkTooManyRequests);
    }
    if (ctx_->done() || !data_ || !data_->isOpen()) return makeError(kSdkConnectionClosed);
    if (requestCount_ >= kMaxRequestsPerSession) return makeError(kSdkRequestLimitReached);
    ++requestCount_;
    PendingResponse entry;
    result = entry.result;
    pending_.emplace(*id, std::move(entry));
  }
  // From here on the exchange leaves the table on every way out.
  base::ScopeExit forget{[this, &id] { removePending(*id); }};

  const bool chunked = body->size() > kRequestChunkSize;
  if (chunked) {
    if (base::Error e = takeSlot(chunkSlot_, requestCtx)) return e;
  }
  SendOutcome sent;
  {
    // Given back on every way out, a throw included, or no upload could ever start again.
    base::ScopeExit releaseChunkSlot{[&] {
      if (chunked) (void)chunkSlot_.tryReceive();
    }};
    sent = sendRequest(requestCtx, *id, request->method, target, request->header, *body);
  }
  if (sent.err) {
    removePending(*id);
    // The device holds part of an upload it can never complete: the tunnel is unusable.
    if (sent.begun) {
      fail_(makeError(kSdkConnectionClosed, "chunked request was interrupted"));
    }
    return sent.err;
  }

  auto which = base::waitAny({result.get(), requestCtx.get(), ctx_.get()});
  removePending(*id);
  std::optional<ResponseResult> outcome;
  if (which == 0u) outcome = result->tryReceive();
  if (!outcome) {
    if (which == 1u) return makeError(kSdkRequestTimeout, requestCtx->err());
    return makeError(kSdkConnectionClosed, ctx_->err());
  }
  if (outcome->err) return outcome->err;

  HttpResponse response;
  response.statusCode = outcome->status;
  response.status = statusLine(outcome->status);
  response.header = std::move(outcome->header);
  response.body = std::move(outcome->body);
  response.request = request;
  return response;
}

}  // namespace p2pcore

// Do: admitting one HTTP request, sending it and waiting for the device's response.
#include <functional>
#include <optional>
#include <utility>

#include "p2pcore/errors.h"
#include "p2pcore/http_headers.h"
#include "p2pcore/http_request_rules.h"
#include "p2pcore/http_status.h"
#include "p2pcore/session.h"

namespace p2pcore {
namespace {

// Requests admitted over a session's whole life, whatever their outcome.
constexpr int64_t kMaxRequestsPerSession = 1024;

// Every request-shape failure in Do is reported as SDK_REQUEST_INVALID.
base::Error invalid(std::string cause) {
  return makeError(SDK_REQUEST_INVALID, std::move(cause));
}

// Closes the body on every way out of Do.
struct bodyCloser {
  std::shared_ptr<RequestBody> body;
  ~bodyCloser() {
    if (body) body->close();
  }
};

// Runs its function on destruction; Do uses it to cancel the request context and to drop the
// pending entry on every return path.
struct scopeExit {
  std::function<void()> fn;
  ~scopeExit() {
    if (fn) fn();
  }
};

// Rejects a scheme, authority, user info, fragment, a set Host field, or a non-empty first Host
// header value; a Host header with no values, or an empty first value, is allowed.
bool relativeOnly(const HTTPRequest& r) {
  const base::url::Url& u = *r.URL;
  if (!u.scheme.empty() || u.hasAuthority || u.hasUserinfo || u.hasFragment) return false;
  if (!r.Host.empty()) return false;
  auto host = r.Header.find("Host");
  return host == r.Header.end() || host->second.empty() || host->second.front().empty();
}

// Reads one byte past the limit so that an oversized body is told apart from a full one.
base::Result<std::string> readBody(RequestBody* body) {
  std::string out;
  // A missing body counts as empty.
  if (body == nullptr) return out;
  // Each read asks for at most the bytes left up to kMaxRequestBody + 1, so the loop stops one
  // byte past the limit. With a limit of 10, a 12-byte body yields 11 bytes and then
  // SDK_REQUEST_TOO_LARGE.
  while (out.size() <= kMaxRequestBody) {
    auto n = body->read(out, kMaxRequestBody + 1 - out.size());
    // A failed read is reported as an invalid request that wraps the body's own error.
    if (!n.ok()) return makeError(SDK_REQUEST_INVALID, n.error());
    if (*n == 0) break;
  }
  if (out.size() > kMaxRequestBody) return makeError(SDK_REQUEST_TOO_LARGE);
  return out;
}

// Any policy other than the two explicit ones accepts every path.
bool pathMatchesPolicy(const Snapshot& snap) {
  if (snap.TransportPolicy == TransportPolicy::DIRECT_ONLY) return snap.Path == PathState::DIRECT;
  if (snap.TransportPolicy == TransportPolicy::TURN_ONLY) {
    return snap.Path == PathState::TURN_RELAYED;
  }
  return true;
}

}  // namespace

base::Result<HTTPResponse> Session::Do(const std::shared_ptr<const HTTPRequest>& request) {
  // The closer is built before any check, so even a request rejected for its URL has its body
  // closed.
  bodyCloser closer{request ? request->Body : nullptr};
  if (!request || !request->URL) return invalid("request URL is required");
  if (!relativeOnly(*request)) return invalid("only relative request paths are allowed");
  std::string target = requestTarget(*request->URL);
  // The target must start with exactly one slash; a target like "//x" would read as a network-path
  // reference.
  if (target.empty() || target[0] != '/' || target.starts_with("//")) {
    return invalid("request path is invalid");
  }
  if (!allowedMethod(request->Method)) return invalid("request method is not allowed");
  if (!validHeaders(request->Header)) return invalid("request headers exceed limits");
  // The whole body is read before the connection state is examined, so an oversized body fails
  // even on a closed session.
  auto body = readBody(request->Body.get());
  if (!body.ok()) return body.error();

  // A single snapshot serves both the state check and the path check.
  p2pcore::Snapshot snap = Snapshot();
  if (snap.State != ConnectionState::CONNECTED) {
    return makeError(SDK_CONNECTION_CLOSED, "P2P session is not connected");
  }
  // A session whose selected path no longer fits its transport policy refuses new requests instead
  // of sending them.
  if (!pathMatchesPolicy(snap)) {
    return makeError(SDK_PATH_POLICY_FAILED, "selected path no longer satisfies transport policy");
  }

  // The timeout derives from the caller's context, or from a background context when none is
  // given, so the caller's own cancellation also ends the wait.
  auto [requestCtx, cancelRequest] = base::Context::withTimeout(
      request->Context ? request->Context : base::Context::background(), config.RequestTimeout);
  scopeExit endRequest{cancelRequest};

  auto id = newRequestID();
  if (!id.ok()) return makeError(SDK_REQUEST_INVALID, id.error());

  std::shared_ptr<base::Channel<responseResult>> result;
  {
    // Capacity, liveness and the lifetime count are all checked under pendingMu, so concurrent Do
    // calls cannot together exceed MaxInFlight or kMaxRequestsPerSession.
    std::lock_guard lock(pendingMu);
    if (static_cast<int64_t>(pending.size()) >= config.MaxInFlight) {
      return makeError(SDK_TOO_MANY_REQUESTS);
    }
    if (ctx->done() || !data || !data->isOpen()) return makeError(SDK_CONNECTION_CLOSED);
    if (requestCount >= kMaxRequestsPerSession) return makeError(SDK_REQUEST_LIMIT_REACHED);
    // The count rises at admission, before sending, so failed and timed-out requests also use up
    // the per-session allowance.
    ++requestCount;
    pendingResponse entry;
    // Do keeps its own reference to the result channel, so it can still wait on it after the entry
    // leaves the table.
    result = entry.result;
    pending.emplace(*id, std::move(entry));
  }
  // From here on the exchange leaves the table on every way out.
  scopeExit forget{[this, &id] { removePending(*id); }};

  // Bodies larger than kRequestChunkSize first wait, under the request's timeout, for a slot in
  // chunkSlot; the tryReceive after sending gives the slot back.
  const bool chunked = body->size() > kRequestChunkSize;
  if (chunked) {
    if (base::Error e = takeSlot(chunkSlot, requestCtx)) return e;
  }
  sendOutcome sent =
      sendHTTPRequest(requestCtx, *id, request->Method, target, request->Header, *body);
  if (chunked) (void)chunkSlot.tryReceive();
  if (sent.err) {
    removePending(*id);
    // The device holds part of an upload it can never complete: the tunnel is unusable.
    if (sent.begun) {
      shutdown(makeError(SDK_CONNECTION_CLOSED, "chunked request was interrupted"),
               ConnectionState::FAILED, false);
    }
    return sent.err;
  }

  // Waits for whichever comes first: the response (0), the request timeout (1) or the session's
  // context (2).
  auto which = base::waitAny({result.get(), requestCtx.get(), ctx.get()});
  removePending(*id);
  std::optional<responseResult> outcome;
  // If the result channel woke the wait but holds no value, the request falls through and is
  // reported as SDK_CONNECTION_CLOSED.
  if (which == 0u) outcome = result->tryReceive();
  if (!outcome) {
    // Only a wake-up from the request context counts as a timeout; any other outcome means the
    // session ended.
    if (which == 1u) return makeError(SDK_REQUEST_TIMEOUT, requestCtx->err());
    return makeError(SDK_CONNECTION_CLOSED, ctx->err());
  }
  if (outcome->err) return outcome->err;

  HTTPResponse response;
  response.StatusCode = outcome->status;
  // Builds the status line from the code, for example "200 OK".
  response.Status = statusLine(outcome->status);
  response.Header = std::move(outcome->header);
  response.Body = std::move(outcome->body);
  response.Request = request;
  return response;
}

}  // namespace p2pcore

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "cmd/quillop-connectivity-sidecar/core_session.h"
#include "cmd/quillop-connectivity-sidecar/operations.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"
#include "p2pcore/errors.h"
#include "p2pcore/session/session.h"
#include "ticket/binding.h"

namespace sidecar {
namespace {

using base::json::Value;
using p2pcore::PathState;
using p2pcore::TransportPolicy;

// The outer bound of one connect; the core's own budget for the policy lies inside it.
constexpr std::chrono::seconds kConnectDeadline{15};

std::string answerCode(const base::Error& err) {
  std::string code = p2pcore::errorCode(err);
  return code.empty() ? std::string(kCodeInvalidMessage) : code;
}

// "DIRECT" or "RELAY" when the session's path is the one its policy demands.
std::optional<std::string_view> selectedPath(const TransportPolicy& policy, const PathState& path) {
  if (policy == TransportPolicy::kDirectOnly && path == PathState::kDirect) return "DIRECT";
  if (policy == TransportPolicy::kTurnOnly && path == PathState::kTurnRelayed) return "RELAY";
  return std::nullopt;
}

// Only the two reasons a TURN-only fallback may name are ever reported.
std::optional<std::string> safeDirectFailureDetail(const base::Error& err) {
  p2pcore::FallbackReason reason = p2pcore::directFailureReason(err);
  if (reason == p2pcore::FallbackReason::kDirectTimeout ||
      reason == p2pcore::FallbackReason::kIceFailed) {
    return reason.str();
  }
  return std::nullopt;
}

// The error answer of a failed establishment. After a direct attempt that found no direct
// path it names the reason and the failed session, exactly what a TURN-only binding takes as
// its fallback; nothing else of the error reaches the host.
Value connectErrorResponse(std::string_view requestId, const p2pcore::SessionTicket& ticket,
                           const base::Error& err) {
  Value answer = errorResponse(requestId, "connect", answerCode(err));
  if (auto detail = safeDirectFailureDetail(err)) {
    answer.set("detail_code", Value::string(std::move(*detail)));
    if (ticket.transportPolicy == TransportPolicy::kDirectOnly &&
        validIdentifier(ticket.sessionId)) {
      answer.set("failed_session_id", Value::string(ticket.sessionId));
    }
  }
  return answer;
}

}  // namespace

base::json::Value connectOperation(Server& srv, const Envelope& env, base::json::Value&& doc) {
  auto in = ticket::prepareConnect(doc);
  if (!in.ok()) return errorResponse(env.requestId, "connect", in.error().text());
  auto client = srv.clients.client(p2pcore::ConnectionProfile(in->profile));
  if (!client.ok()) return errorResponse(env.requestId, "connect", answerCode(client.error()));

  base::Result<p2pcore::SessionPtr> made = [&] {
    auto [ctx, cancel] = base::Context::withTimeout(srv.context(), kConnectDeadline);
    auto result = (*client)->connectTicket(ctx, in->request, in->ticket);
    cancel();
    return result;
  }();
  if (!made.ok()) return connectErrorResponse(env.requestId, in->ticket, made.error());
  // From here on the session is either registered and reported, or closed before the answer.
  const p2pcore::SessionPtr& session = *made;
  // A session without an error would be the core's fault; answered like an error without code.
  if (!session) return errorResponse(env.requestId, "connect", kCodeInvalidMessage);
  const std::string& sessionId = in->ticket.sessionId;

  if (!srv.addSession(sessionId, std::make_shared<CoreSession>(session))) {
    (void)session->close();
    return errorResponse(env.requestId, "connect", p2pcore::kSdkInvalidSession);
  }
  const TransportPolicy& policy = in->request.transportPolicy;
  auto path = selectedPath(policy, session->snapshot().path);
  if (!path) {
    // A signal's closeAll may already have taken it out; it is closed either way.
    if (SessionPtr removed = srv.removeSession(sessionId)) removed->close();
    (void)session->close();
    return errorResponse(env.requestId, "connect", p2pcore::kSdkPathPolicyFailed);
  }

  Value answer = successResponse(env.requestId, "connect");
  answer.set("policy", Value::string(policy.str()));
  answer.set("selected_path", Value::string(std::string(*path)));
  answer.set("session_id", Value::string(sessionId));
  return answer;
}

}  // namespace sidecar

/*
 * Builds clients and runs the connect path. newClient completes the configuration, constructs the
 * Client and points dialSession at the client's own dial. connectTicket first runs
 * checkConnectTicket, which checks request identity, requires an explicit transport policy and
 * then calls validateSessionTicket. It then reserves the ticket's connect token and only after
 * that calls dialSession, under a timeout chosen by connectBudget. Because the reservation comes
 * before any network work, a failed dial still uses up the ticket.
 */
#include "p2pcore/client.h"

#include "p2pcore/errors.h"
#include "p2pcore/policy/hosts.h"
#include "p2pcore/policy/ticket_validation.h"

namespace p2pcore {
namespace {

// Wraps a cause as SDK_REQUEST_INVALID, the code that every request check in this file returns.
base::Error requestInvalid(std::string cause) {
  return makeError(kSdkRequestInvalid, std::move(cause));
}

// The request checks shared by validateSessionTicket and connectTicket.
base::Error checkRequestIdentity(const SessionRequest& request) {
  // The check runs on trimmed text, so an ID made only of spaces counts as missing.
  if (trimSpace(request.deviceId).empty() || trimSpace(request.applicationId).empty()) {
    return requestInvalid("device ID and application ID are required");
  }
  // A platform that fails its own valid() test stops the request before any ticket check runs.
  if (!request.clientPlatform.valid()) {
    return requestInvalid("client platform is required and unsupported");
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<Client>> newClient(Config config) {
  auto completed = completeConfig(std::move(config));
  if (!completed.ok()) return completed.error();
  // The constructor is private, so std::make_shared cannot reach it; newClient is a friend and
  // calls new directly.
  std::shared_ptr<Client> client(new Client(std::move(*completed)));
  Client* self = client.get();
  // The lambda captures a raw pointer rather than the shared_ptr, so the client does not keep
  // itself alive through its own member; the pointer stays valid only as long as the Client
  // exists.
  client->dialSession = [self](const base::ContextPtr& ctx, const SessionRequest& request,
                               const SessionTicket& ticket) {
    return self->dial(ctx, request, ticket);
  };
  return client;
}

Client::Client(Config config) : config_(std::move(config)) {}

base::Error Client::validateSessionTicket(const SessionRequest& request,
                                          const SessionTicket& ticket) const {
  // Identity is checked first, so a malformed request never reaches the ticket policy.
  if (base::Error e = checkRequestIdentity(request)) return e;
  return validateTicket(request, ticket, config_, clock_);
}

base::Error Client::checkConnectTicket(const SessionRequest& request,
                                       const SessionTicket& ticket) const {
  if (base::Error e = checkRequestIdentity(request)) return e;
  // Only DIRECT_ONLY and TURN_ONLY pass; any other policy value is refused.
  if (request.transportPolicy != TransportPolicy::kDirectOnly &&
      request.transportPolicy != TransportPolicy::kTurnOnly) {
    return requestInvalid("an explicit transport policy is required");
  }
  return validateSessionTicket(request, ticket);
}

Duration Client::connectBudget(const TransportPolicy& policy) const {
  // DIRECT_ONLY gets directConnectTimeout, which is 8 s by default after completeConfig; every
  // other policy gets connectTimeout, which is 15 s by default.
  return policy == TransportPolicy::kDirectOnly ? config_.directConnectTimeout
                                                : config_.connectTimeout;
}

base::Result<SessionPtr> Client::connectTicket(const base::ContextPtr& ctx,
                                               const SessionRequest& request,
                                               const SessionTicket& ticket) {
  if (base::Error e = checkConnectTicket(request, ticket)) return e;
  // Reserving only after every check means an invalid request does not burn the token; a replay or
  // full-cache error is wrapped as SDK_INVALID_SESSION.
  if (base::Error e = reserveConnectToken(ticket.connectToken, ticket.connectExpiresAt)) {
    return makeError(kSdkInvalidSession, e);
  }
  // The reservation stands whatever happens next: a ticket can be tried once.
  auto [establishment, cancel] =
      base::Context::withTimeout(ctx, connectBudget(request.transportPolicy));
  // By default this calls dial, which validates the ticket again against the client's clock before
  // building anything.
  base::Result<SessionPtr> result = dialSession(establishment, request, ticket);
  // Releases the timeout context as soon as the dial returns, whether or not it succeeded.
  cancel();
  return result;
}

}  // namespace p2pcore

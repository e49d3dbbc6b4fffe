#include "p2pcore/client.h"

#include "p2pcore/errors.h"
#include "p2pcore/hosts.h"
#include "p2pcore/ticket_validation.h"

namespace p2pcore {
namespace {

base::Error requestInvalid(std::string cause) {
  return makeError(SDK_REQUEST_INVALID, std::move(cause));
}

// The request checks shared by ValidateSessionTicket and ConnectTicket.
base::Error checkRequestIdentity(const SessionRequest& request) {
  if (trimSpace(request.DeviceID).empty() || trimSpace(request.ApplicationID).empty()) {
    return requestInvalid("device ID and application ID are required");
  }
  if (!request.ClientPlatform.Valid()) {
    return requestInvalid("client platform is required and unsupported");
  }
  return {};
}

}  // namespace

base::Result<std::shared_ptr<Client>> New(Config config) {
  auto completed = completeConfig(std::move(config));
  if (!completed.ok()) return completed.error();
  std::shared_ptr<Client> client(new Client(std::move(*completed)));
  Client* self = client.get();
  client->dialSession = [self](const base::ContextPtr& ctx, const SessionRequest& request,
                               const SessionTicket& ticket) {
    return self->dial(ctx, request, ticket);
  };
  return client;
}

Client::Client(Config config) : config_(std::move(config)) {}

base::Error Client::ValidateSessionTicket(const SessionRequest& request,
                                          const SessionTicket& ticket) const {
  if (base::Error e = checkRequestIdentity(request)) return e;
  return validateTicket(request, ticket, config_, clock_);
}

base::Error Client::checkConnectTicket(const SessionRequest& request,
                                       const SessionTicket& ticket) const {
  if (base::Error e = checkRequestIdentity(request)) return e;
  if (request.TransportPolicy != TransportPolicy::DIRECT_ONLY &&
      request.TransportPolicy != TransportPolicy::TURN_ONLY) {
    return requestInvalid("an explicit transport policy is required");
  }
  return ValidateSessionTicket(request, ticket);
}

Duration Client::connectBudget(const TransportPolicy& policy) const {
  return policy == TransportPolicy::DIRECT_ONLY ? config_.DirectConnectTimeout
                                                : config_.ConnectTimeout;
}

base::Result<SessionPtr> Client::ConnectTicket(const base::ContextPtr& ctx,
                                               const SessionRequest& request,
                                               const SessionTicket& ticket) {
  if (base::Error e = checkConnectTicket(request, ticket)) return e;
  if (base::Error e = reserveConnectToken(ticket.ConnectToken, ticket.ConnectExpiresAt)) {
    return makeError(SDK_INVALID_SESSION, e);
  }
  // The reservation stands whatever happens next: a ticket can be tried once.
  auto [establishment, cancel] =
      base::Context::withTimeout(ctx, connectBudget(request.TransportPolicy));
  base::Result<SessionPtr> result = dialSession(establishment, request, ticket);
  cancel();
  return result;
}

}  // namespace p2pcore

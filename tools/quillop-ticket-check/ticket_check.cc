#include "tools/quillop-ticket-check/ticket_check.h"

#include "base/json.h"
#include "p2pcore/client.h"
#include "p2pcore/errors.h"
#include "ticket/binding.h"
#include "ticket/client_cache.h"
#include "ticket/envelope.h"
#include "ticket/trusted_hosts.h"

namespace ticketcheck {
namespace {

Verdict refused(std::string code, std::string cause = {}) {
  return Verdict{false, std::move(code), std::move(cause)};
}

// A core error: its code (IPC_INVALID_MESSAGE when it carries none) and its cause's text.
Verdict coreRefusal(const base::Error& err) {
  const p2pcore::Error* e = err.as<p2pcore::Error>();
  if (e == nullptr || e->code().empty()) return refused("IPC_INVALID_MESSAGE");
  return refused(e->code(), e->unwrap() ? e->unwrap().text() : std::string());
}

void redact(std::string& text, std::string_view secret) {
  if (secret.empty()) return;
  static constexpr std::string_view kMark = "[redacted]";
  for (size_t at = text.find(secret); at != std::string::npos;
       at = text.find(secret, at + kMark.size())) {
    text.replace(at, secret.size(), kMark);
  }
}

// Two causes end with a host quoted from the ticket's URLs. A ticket that carries its connect
// token or a TURN credential inside such a URL must not get it printed, so every occurrence
// of them after the fixed sentence is masked.
void maskSecrets(Verdict& v, const p2pcore::SessionTicket& ticket) {
  size_t quoted = v.cause.find(": ");
  if (quoted == std::string::npos) return;
  std::string tail = v.cause.substr(quoted + 2);
  redact(tail, ticket.connectToken);
  for (const p2pcore::IceServer& server : ticket.iceServers) {
    redact(tail, server.credential);
    redact(tail, server.username);
  }
  v.cause.replace(quoted + 2, std::string::npos, tail);
}

}  // namespace

Verdict check(std::string_view line, const std::string& gatewayHost, const std::string& iceHost) {
  auto decoded = ticket::decodeEnvelope(line);
  if (!decoded.ok()) return refused("IPC_INVALID_MESSAGE");
  if (auto code = ticket::envelopeRefusal(decoded->env); !code.empty()) {
    return refused(std::string(code));
  }
  if (decoded->env.operation != "connect") return refused("IPC_INVALID_MESSAGE");

  auto input = ticket::prepareConnect(decoded->doc);
  if (!input.ok()) return refused(input.error().text());

  ticket::storeTrustedHosts(gatewayHost, iceHost);
  ticket::ClientCache cache(std::chrono::nanoseconds(0));
  auto client = cache.client(input->profile);
  if (!client.ok()) return coreRefusal(client.error());
  if (base::Error e = (*client)->checkConnectTicket(input->request, input->ticket)) {
    Verdict v = coreRefusal(e);
    maskSecrets(v, input->ticket);
    return v;
  }
  return Verdict{true, {}, {}};
}

std::string format(const Verdict& v) {
  if (v.valid) return R"({"valid":true})";
  std::string out = R"({"code":)";
  base::json::appendQuoted(out, v.code);
  if (!v.cause.empty()) {
    out += R"(,"cause":)";
    base::json::appendQuoted(out, v.cause);
  }
  out += R"(,"valid":false})";
  return out;
}

}  // namespace ticketcheck

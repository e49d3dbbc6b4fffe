#include "tools/quillop-ticket-check/ticket_check.h"

#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/binding.h"
#include "cmd/quillop-connectivity-sidecar/client_cache.h"
#include "cmd/quillop-connectivity-sidecar/handle.h"
#include "cmd/quillop-connectivity-sidecar/server.h"
#include "cmd/quillop-connectivity-sidecar/trusted_hosts.h"
#include "p2pcore/client.h"
#include "p2pcore/errors.h"

namespace ticketcheck {
namespace {

verdict refused(std::string code, std::string cause = {}) {
  return verdict{false, std::move(code), std::move(cause)};
}

// A core error: its code (IPC_INVALID_MESSAGE when it carries none) and its cause's text.
verdict coreRefusal(const base::Error& err) {
  const p2pcore::Error* e = err.as<p2pcore::Error>();
  if (e == nullptr || e->Code.empty()) return refused("IPC_INVALID_MESSAGE");
  return refused(e->Code, e->Cause ? e->Cause.text() : std::string());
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
void maskSecrets(verdict& v, const p2pcore::SessionTicket& ticket) {
  size_t quoted = v.cause.find(": ");
  if (quoted == std::string::npos) return;
  std::string tail = v.cause.substr(quoted + 2);
  redact(tail, ticket.ConnectToken);
  for (const p2pcore::ICEServer& server : ticket.ICEServers) {
    redact(tail, server.Credential);
    redact(tail, server.Username);
  }
  v.cause.replace(quoted + 2, std::string::npos, tail);
}

}  // namespace

verdict check(std::string_view line, const std::string& gatewayHost, const std::string& iceHost) {
  auto decoded = sidecar::decodeEnvelope(line);
  if (!decoded.ok()) return refused("IPC_INVALID_MESSAGE");
  if (auto code = sidecar::envelopeRefusal(decoded->env); !code.empty()) {
    return refused(std::string(code));
  }
  if (decoded->env.operation != "connect") return refused("IPC_INVALID_MESSAGE");

  auto input = sidecar::prepareConnect(decoded->doc);
  if (!input.ok()) return refused(input.error().text());

  sidecar::storeTrustedHosts(gatewayHost, iceHost);
  sidecar::server srv(base::Context::background(), std::chrono::nanoseconds(0));
  auto client = sidecar::client(srv, input->profile);
  if (!client.ok()) return coreRefusal(client.error());
  if (base::Error e = (*client)->checkConnectTicket(input->request, input->ticket)) {
    verdict v = coreRefusal(e);
    maskSecrets(v, input->ticket);
    return v;
  }
  return verdict{true, {}, {}};
}

std::string format(const verdict& v) {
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

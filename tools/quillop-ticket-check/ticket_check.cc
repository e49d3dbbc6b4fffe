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
    return coreRefusal(e);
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

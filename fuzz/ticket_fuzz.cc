// Ticket reading and validation: the ticket document as a connect carries it, read into the
// wire record, turned into the core's ticket and checked by the full policy. No crash, no
// leak, no undefined behaviour, whatever the document holds.
#include <cstdint>
#include <memory>
#include <string_view>

#include "p2pcore/client.h"
#include "p2pcore/errors.h"
#include "p2pcore/policy/ticket_validation.h"
#include "ticket/binding.h"
#include "ticket/ticket_wire.h"

namespace {

class NoProvider final : public p2pcore::SessionProvider {
 public:
  base::Result<p2pcore::SessionTicket> createSession(const base::ContextPtr&,
                                                     const p2pcore::SessionRequest&) override {
    return base::Error::make("none");
  }
};

std::shared_ptr<p2pcore::Client> makeClient() {
  p2pcore::Config c;
  c.sessions = std::make_shared<NoProvider>();
  c.profile = p2pcore::ConnectionProfile::kRemoteopsCompatibility;
  c.trustedGatewayHosts = {"gw.quillop.test"};
  c.trustedIceHosts = {"turn.quillop.test", "stun.quillop.test"};
  auto client = p2pcore::newClient(c).value();
  // A fixed clock keeps runs reproducible.
  client->setClock([] { return p2pcore::Time(std::chrono::seconds(1735732800)); });
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<p2pcore::Client> client = makeClient();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto wire = ticket::readTicket(text);
  if (!wire.ok()) return 0;
  ticket::Binding b;
  b.deviceId = "device-1";
  b.applicationId = "app-1";
  b.clientPlatform = "electron";
  p2pcore::SessionTicket ticket = wire->core(b);
  p2pcore::SessionRequest request;
  request.deviceId = ticket.deviceId;
  request.applicationId = ticket.applicationId;
  request.clientPlatform = ticket.clientPlatform;
  request.transportPolicy = ticket.transportPolicy;
  request.fallbackFromSessionId = ticket.fallbackFromSessionId;
  request.fallbackReason = ticket.fallbackReason;
  base::Error e = client->checkConnectTicket(request, ticket);
  if (e && p2pcore::errorCode(e).empty()) __builtin_trap();  // every refusal carries a code
  (void)p2pcore::sessionExpiresAt(ticket);
  return 0;
}

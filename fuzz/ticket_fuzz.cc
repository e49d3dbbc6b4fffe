// Ticket reading and validation: the ticket document as a connect carries it, read into the
// wire record, turned into the core's ticket and checked by the full policy. No crash, no
// leak, no undefined behaviour, whatever the document holds.
#include <cstdint>
#include <memory>
#include <string_view>

#include "cmd/quillop-connectivity-sidecar/binding.h"
#include "cmd/quillop-connectivity-sidecar/ticket_wire.h"
#include "p2pcore/client.h"
#include "p2pcore/errors.h"
#include "p2pcore/ticket_validation.h"

namespace {

class NoProvider final : public p2pcore::SessionProvider {
 public:
  base::Result<p2pcore::SessionTicket> CreateSession(const base::ContextPtr&,
                                                     const p2pcore::SessionRequest&) override {
    return base::Error::make("none");
  }
};

std::shared_ptr<p2pcore::Client> makeClient() {
  p2pcore::Config c;
  c.Sessions = std::make_shared<NoProvider>();
  c.Profile = p2pcore::ConnectionProfile::REMOTEOPS_COMPATIBILITY;
  c.TrustedGatewayHosts = {"gw.quillop.test"};
  c.TrustedICEHosts = {"turn.quillop.test", "stun.quillop.test"};
  auto client = p2pcore::New(c).value();
  // A fixed clock keeps runs reproducible.
  client->setClock([] { return p2pcore::Time(std::chrono::seconds(1735732800)); });
  return client;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const std::shared_ptr<p2pcore::Client> client = makeClient();
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto wire = sidecar::readTicket(text);
  if (!wire.ok()) return 0;
  sidecar::binding b;
  b.device_id = "device-1";
  b.application_id = "app-1";
  b.client_platform = "electron";
  p2pcore::SessionTicket ticket = wire->core(b);
  p2pcore::SessionRequest request;
  request.DeviceID = ticket.DeviceID;
  request.ApplicationID = ticket.ApplicationID;
  request.ClientPlatform = ticket.ClientPlatform;
  request.TransportPolicy = ticket.TransportPolicy;
  request.FallbackFromSessionID = ticket.FallbackFromSessionID;
  request.FallbackReason = ticket.FallbackReason;
  base::Error e = client->checkConnectTicket(request, ticket);
  if (e && p2pcore::ErrorCode(e).empty()) __builtin_trap();  // every refusal carries a code
  (void)p2pcore::sessionExpiresAt(ticket);
  return 0;
}

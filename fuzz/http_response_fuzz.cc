// Response frames from an untrusted device, fed to a live exchange exactly as the DataChannel
// would deliver them. The input is a list of messages separated by newlines; "$ID" in a message
// stands for the id of the request in flight, so the fuzzer can reach the per-exchange checks.
// Whatever arrives, the request ends with one result and the session's accounting balances.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "p2pcore/config.h"
#include "p2pcore/session/session.h"
#include "p2pcore/tunnel/headers.h"
#include "p2pcore/tunnel/request.h"

namespace {

using namespace p2pcore;

class NoProvider final : public SessionProvider {
 public:
  base::Result<SessionTicket> createSession(const base::ContextPtr&,
                                            const SessionRequest&) override {
    return base::Error::make("no tickets here");
  }
};

// Plays the device: answers the one request with the fuzzer's frames, then ends the session
// so that a response left unfinished cannot keep the request waiting.
class ScriptedChannel final : public DataChannel {
 public:
  ScriptedChannel(Session*& session, std::vector<std::string> messages)
      : session_(session), messages_(std::move(messages)) {}

  bool isOpen() const override { return true; }
  uint64_t bufferedAmount() const override { return 0; }
  base::Error sendBinary(std::string_view message) override {
    struct Sent {
      std::string type;
      std::string id;
      void fields(base::json::Fields& f) {
        f("type", type);
        f("id", id);
      }
    } sent;
    if (base::json::read(message, sent)) std::abort();  // our own frame must read back
    if (sent.type == "http.request.start" || sent.type == "http.request.chunk") return {};
    for (const auto& m : messages_) {
      std::string frame;
      for (size_t i = 0; i < m.size();) {
        if (m.compare(i, 3, "$ID") == 0) {
          frame += sent.id;
          i += 3;
        } else {
          frame += m[i++];
        }
      }
      session_->handleHttpFrame(frame);
    }
    (void)session_->close();
    return {};
  }

 private:
  Session*& session_;
  std::vector<std::string> messages_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> messages;
  for (size_t start = 0; start <= input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    messages.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }

  Config config;
  config.sessions = std::make_shared<NoProvider>();
  config.trustedGatewayHosts = {"gw.quillop.test"};
  config.trustedIceHosts = {"stun.quillop.test"};
  auto completed = completeConfig(std::move(config));
  if (!completed.ok()) std::abort();

  SessionTicket ticket;
  ticket.deviceId = "device-1";
  ticket.applicationId = "app-1";
  ticket.sessionId = "session-1";
  ticket.streamId = "stream-1";
  ticket.transportPolicy = TransportPolicy::kDirectOnly;
  ticket.dataPathPolicy = TransportPolicy::kDirectOnly;

  Session* raw = nullptr;
  auto session = std::make_shared<Session>(ticket, *completed, nullptr, nullptr);
  raw = session.get();
  session->setDataChannel(std::make_shared<ScriptedChannel>(raw, std::move(messages)));
  const CandidatePair direct{PairPath::kDirect, CandidateType::kHost, CandidateType::kSrflx,
                             CandidateProtocol::kUdp, CandidateProtocol::kUdp};
  session->update(
      [&](Snapshot& s) {
        s.state = ConnectionState::kConnected;
        s.localPair = direct;
        s.agentPair = direct;
      },
      {});

  auto request = std::make_shared<HttpRequest>();
  request->method = "GET";
  auto target = base::url::parseReference("/status");
  if (!target.ok()) std::abort();
  request->url = *target;
  auto response = session->doRequest(request);
  if (response.ok()) {
    if (response->statusCode < 100 || response->statusCode > 599) std::abort();
    if (response->body.size() > 16777216 || !validResponseHeaders(response->header)) std::abort();
  }
  (void)session->close();
  return 0;
}

// The session's signaling reader over the messages an untrusted gateway sends. WebSocket
// framing itself is Beast's; this is our code from the message on: frame decoding, the answer
// and candidate rules, path reports, remote errors and close. The input is a list of messages
// separated by newlines (a JSON frame never holds a raw one). Whatever arrives, reading ends
// with one coded error and a terminal state, under either transport policy.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "p2pcore/errors.h"
#include "p2pcore/session/state.h"
#include "p2pcore/signaling/channel.h"
#include "rtc/ice/candidate.h"
#include "rtc/sdp/data_session.h"
#include "rtc/sdp/session_description.h"

namespace {

using namespace p2pcore;

class ScriptedSocket final : public SignalingSocket {
 public:
  explicit ScriptedSocket(const std::vector<std::string>& messages) : messages_(messages) {}
  base::Result<std::string> read(const base::ContextPtr&) override {
    if (next_ == messages_.size()) return base::Error::make("closed");
    return messages_[next_++];
  }
  base::Error writeText(const base::ContextPtr&, std::string_view) override { return {}; }
  base::Error close(uint16_t, std::string_view) override { return {}; }
  std::string selectedSubprotocol() const override { return {}; }
  void setReadLimit(uint64_t) override {}

 private:
  const std::vector<std::string>& messages_;
  size_t next_ = 0;
};

// Applies what the reader hands over with the stack's own parsers.
class ParsingPeer final : public PeerConnection {
 public:
  base::Error setRemoteAnswer(std::string_view sdp) override {
    auto d = rtc::sdp::parse(sdp);
    if (!d.ok()) return d.error();
    if (auto t = rtc::sdp::readRemoteTransport(*d); !t.ok()) return t.error();
    return {};
  }
  base::Error addRemoteCandidate(std::string_view candidate, const std::optional<std::string>&,
                                 std::optional<uint16_t>) override {
    if (auto c = rtc::ice::parseCandidate(candidate); !c.ok()) return c.error();
    return {};
  }
  base::Result<std::optional<StackPair>> selectedCandidatePair() override {
    return std::optional<StackPair>();
  }
  base::Error close() override { return {}; }
  base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string_view) override {
    return base::Error::make("none");
  }
  base::Result<std::string> createOffer() override { return base::Error::make("none"); }
  base::Error setLocalOffer(std::string_view) override { return {}; }
  void onLocalCandidate(std::function<void(std::optional<StackCandidateInit>)>) override {}
  void onConnectionStateChange(std::function<void(StackConnectionState)>) override {}
  bool onSelectedPairChange(std::function<void(const StackPair&)>) override { return false; }
};

void readAll(const std::vector<std::string>& messages, TransportPolicy policy) {
  SessionTicket ticket;
  ticket.deviceId = "device-1";
  ticket.sessionId = "session-1";
  ticket.transportPolicy = policy;
  ticket.dataPathPolicy = policy;
  SessionState state(ticket, ConnectionProfile(ConnectionProfile::kRemoteopsCompatibility), nullptr,
                     16);
  SignalingChannel channel(std::make_shared<ScriptedSocket>(messages),
                           std::make_shared<ParsingPeer>(), state, policy, "1");
  auto ending = channel.readUntilEnd(base::Context::background());
  if (!ending || !ending->err || errorCode(ending->err).empty()) std::abort();
  if (ending->state != ConnectionState::kFailed && ending->state != ConnectionState::kClosed)
    std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> messages;
  for (size_t start = 0; start < input.size();) {
    size_t end = input.find('\n', start);
    if (end == std::string_view::npos) end = input.size();
    messages.emplace_back(input.substr(start, end - start));
    start = end + 1;
  }
  readAll(messages, TransportPolicy(TransportPolicy::kDirectOnly));
  readAll(messages, TransportPolicy(TransportPolicy::kTurnOnly));
  return 0;
}

// Response frames as the device writes them, and a session with exchanges entered directly.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "p2pcore/session/path.h"
#include "p2pcore/session/session.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/session_fakes.h"

namespace p2pcore::testing {

// headersJson goes in verbatim as the headers member and is left out when empty.
inline std::string startFrame(const std::string& id, int status,
                              const std::string& headersJson = "") {
  std::string f =
      R"({"type":"http.response.start","id":")" + id + R"(","status":)" + std::to_string(status);
  if (!headersJson.empty()) f += R"(,"headers":)" + headersJson;
  return f + "}";
}
// Takes Base64 text as given, so a test can send text that is not valid Base64.
inline std::string chunkBase64Frame(const std::string& id, const std::string& base64) {
  return R"({"type":"http.response.chunk","id":")" + id + R"(","bodyBase64":")" + base64 + R"("})";
}
inline std::string chunkFrame(const std::string& id, const std::string& bytes) {
  return chunkBase64Frame(id, base::base64::encode(bytes));
}
inline std::string endFrame(const std::string& id) {
  return R"({"type":"http.response.end","id":")" + id + R"("})";
}
inline std::string errorFrame(const std::string& id, const std::string& code) {
  return R"({"type":"http.response.error","id":")" + id + R"(","code":")" + code + R"("})";
}

// If completeConfig fails, a default-constructed Config is returned instead of a failure.
inline Config completedConfig(Config config = baseConfig()) {
  auto c = completeConfig(std::move(config));
  return c.ok() ? *c : Config{};
}

inline std::shared_ptr<Session> makeSession(Config config = completedConfig(),
                                            const SessionTicket& ticket = directTicket()) {
  // Peer and socket share one call log.
  auto log = std::make_shared<CallLog>();
  return std::make_shared<Session>(ticket, std::move(config), std::make_shared<FakePeer>(log),
                                   std::make_shared<FakeSocket>(log));
}

using ResultQueue = std::shared_ptr<base::Channel<ResponseResult>>;

// Enters an exchange as a sending request would and returns where its outcome arrives.
inline ResultQueue addExchange(Session& s, const std::string& id) {
  PendingResponse entry;
  // The queue pointer is copied before entry moves into the pending table, so the caller keeps the
  // same queue the exchange reports to.
  ResultQueue result = entry.result;
  SessionTestAccess::addPending(s, id, std::move(entry));
  return result;
}

// A DataChannel that records every message and lets a test play the device on each send.
class FakeDataChannel final : public DataChannel {
 public:
  bool isOpen() const override { return open.load(); }
  uint64_t bufferedAmount() const override { return buffered.load(); }
  base::Error sendBinary(std::string_view message) override {
    size_t index;
    {
      std::lock_guard lock(mu_);
      // The message is logged under mu_, but onSend runs after the lock is released, so a handler
      // may call sent() or re-enter the session without deadlocking on this channel.
      sent_.emplace_back(message);
      // The index counts every message this channel has sent, starting at 0.
      index = sent_.size() - 1;
    }
    return onSend ? onSend(std::string(message), index) : base::Error();
  }
  // Returns a copy so a caller can read it while other threads keep sending.
  std::vector<std::string> sent() const {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void onOpen(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    openHandler_ = std::move(fn);
  }
  void onClose(std::function<void()> fn) override {
    std::lock_guard lock(mu_);
    closeHandler_ = std::move(fn);
  }
  void onMessage(std::function<void(std::string_view message, bool isText)> fn) override {
    std::lock_guard lock(mu_);
    messageHandler_ = std::move(fn);
  }
  // Play the stack's callback task: one thread at a time, with no lock held.
  void fireOpen() {
    if (auto h = handler(openHandler_)) h();
  }
  void fireClose() {
    if (auto h = handler(closeHandler_)) h();
  }
  void fireMessage(std::string message, bool isText) {
    if (auto h = handler(messageHandler_)) h(message, isText);
  }

  // Atomic so a test thread can close the channel or fill the buffer while the session reads them.
  std::atomic<bool> open{true};
  std::atomic<uint64_t> buffered{0};
  // Runs inside each send with the message and its index; its error fails the send.
  std::function<base::Error(const std::string& message, size_t index)> onSend;

 private:
  // Copies the stored handler under mu_ so that it runs with no lock held.
  template <class Fn>
  Fn handler(const Fn& slot) {
    std::lock_guard lock(mu_);
    return slot;
  }
  mutable std::mutex mu_;
  std::vector<std::string> sent_;
  std::function<void()> openHandler_, closeHandler_;
  std::function<void(std::string_view, bool)> messageHandler_;
};

inline const CandidatePair kDirectPair = reportedPair("direct", "host", "srflx", "udp");
inline const CandidatePair kRelayPair = reportedPair("relay", "relay", "relay", "udp");

// A session as establishment leaves it: DataChannel attached, connected on `pair`.
inline std::shared_ptr<Session> connectedSession(std::shared_ptr<DataChannel> channel,
                                                 Config config = completedConfig(),
                                                 const SessionTicket& ticket = directTicket(),
                                                 const CandidatePair& pair = kDirectPair) {
  // The DataChannel is attached before the state turns connected; both local and agent pairs get
  // pair, which the path-policy tests vary.
  auto s = makeSession(std::move(config), ticket);
  s->setDataChannel(std::move(channel));
  s->update(
      [&](Snapshot& snap) {
        snap.state = ConnectionState::kConnected;
        snap.localPair = pair;
        snap.agentPair = pair;
      },
      {});
  return s;
}

}  // namespace p2pcore::testing

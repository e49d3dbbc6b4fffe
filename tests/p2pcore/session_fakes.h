// Fake platform pieces that record what a session asks of them, in order, and a back door to
// the session's internals for tests.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "p2pcore/logger.h"
#include "p2pcore/platform/interfaces.h"
#include "p2pcore/session/session.h"

namespace p2pcore {

// Static helpers that reach into a Session's private members for tests. Each locked reader takes
// the same mutex the session guards that field with: candidateMu_ for the candidate queue and the
// offer flag, pendingMu_ for the tunnel's pending map and byte total. This lets a test thread read
// while session threads run. answerSet_ is read with an atomic load instead of a lock.
struct SessionTestAccess {
  // Handing out the signaling write mutex lets a test hold it from another thread, which makes the
  // socket look busy to the session, as the close-frame test does.
  static std::mutex& writeMu(Session& s) { return s.signaling_.writeMu_; }
  static base::Channel<Event>& events(Session& s) { return s.state_.events(); }
  static base::Channel<base::Error>& terminal(Session& s) { return s.state_.terminal(); }
  static base::Channel<SlotToken>& opened(Session& s) { return s.opened_; }
  static base::ContextPtr ctx(Session& s) { return s.root_.first; }
  // The body size is read before the entry is moved into the map, and both steps happen under
  // pendingMu_, so the map and the byte total stay in step. Adding a 100-byte body raises the
  // total by 100.
  static void addPending(Session& s, const std::string& id, PendingResponse entry) {
    HttpTunnel& t = s.tunnel_;
    std::lock_guard lock(t.pendingMu_);
    t.bufferedResponseBody_ += static_cast<int64_t>(entry.body.size());
    t.pending_.emplace(id, std::move(entry));
  }
  static void queueLocalCandidate(Session& s, IceCandidate c) {
    SignalingChannel& ch = s.signaling_;
    std::lock_guard lock(ch.candidateMu_);
    ch.queuedLocalCandidates_.push_back(std::move(c));
  }
  static size_t queuedLocalCount(Session& s) {
    SignalingChannel& ch = s.signaling_;
    std::lock_guard lock(ch.candidateMu_);
    return ch.queuedLocalCandidates_.size();
  }
  // Read under the lock that also guards the queued candidates, so the flag and the queue are seen
  // in one consistent state.
  static bool offerSent(Session& s) {
    SignalingChannel& ch = s.signaling_;
    std::lock_guard lock(ch.candidateMu_);
    return ch.offerSent_;
  }
  static bool answerSet(Session& s) { return s.signaling_.answerSet_.load(); }
  static size_t pendingCount(Session& s) {
    HttpTunnel& t = s.tunnel_;
    std::lock_guard lock(t.pendingMu_);
    return t.pending_.size();
  }
  static int64_t bufferedResponseBody(Session& s) {
    HttpTunnel& t = s.tunnel_;
    std::lock_guard lock(t.pendingMu_);
    return t.bufferedResponseBody_;
  }
};

namespace testing {

// Thread-safe, append-only record of calls. FakePeer and FakeSocket share one log, so tests can
// check the order of steps across both fakes, such as the close frame write, then peer.close, then
// socket.close. calls() returns a copy taken under the lock, so a caller can compare it without
// holding mu_.
class CallLog {
 public:
  void add(std::string call) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(call));
  }
  std::vector<std::string> calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// PeerConnection fake: each result comes from a public field the test sets before the session
// runs, and most calls are logged as "peer.<method> <args>". Handlers the session registers are
// stored under handlersMu_, and they run only when a test fires them.
class FakePeer final : public PeerConnection {
 public:
  explicit FakePeer(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // Establishment: what the session creates and the handlers it registers. ------------
  base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string_view label) override {
    log_->add("peer.createDataChannel " + std::string(label));
    return channel;
  }
  base::Result<std::string> createOffer() override {
    log_->add("peer.createOffer");
    return offer;
  }
  base::Error setLocalOffer(std::string_view sdp) override {
    log_->add("peer.setLocalOffer " + std::string(sdp));
    // The hook runs after the call is logged and before the scripted error is returned, so a test
    // can act while the session is inside setLocalOffer.
    if (beforeLocalOffer) beforeLocalOffer();
    return localOfferErr;
  }
  void onLocalCandidate(std::function<void(std::optional<StackCandidateInit>)> fn) override {
    std::lock_guard lock(handlersMu_);
    localCandidateHandler_ = std::move(fn);
  }
  void onConnectionStateChange(std::function<void(StackConnectionState)> fn) override {
    std::lock_guard lock(handlersMu_);
    stateHandler_ = std::move(fn);
  }
  bool onSelectedPairChange(std::function<void(const StackPair&)> fn) override {
    std::lock_guard lock(handlersMu_);
    pairHandler_ = std::move(fn);
    return true;
  }
  // Play the stack's callback task: call from one thread at a time, with no lock held.
  void fireLocalCandidate(std::optional<StackCandidateInit> c) {
    // handler() copies the slot under the lock, and the copy is called after the lock is released.
    // A handler that registers again therefore does not deadlock on the non-recursive handlersMu_.
    // When nothing is registered, the empty function is skipped.
    if (auto h = handler(localCandidateHandler_)) h(std::move(c));
  }
  void fireState(StackConnectionState state) {
    if (auto h = handler(stateHandler_)) h(state);
  }
  void firePair(const StackPair& pair) {
    if (auto h = handler(pairHandler_)) h(pair);
  }

  base::Result<std::shared_ptr<DataChannel>> channel = base::Error::make("no DataChannel");
  base::Result<std::string> offer = std::string("v=0\no=- 1 1 IN IP4 0.0.0.0\n");
  // Default-constructed, which the tests use to mean no error, so setLocalOffer succeeds unless a
  // test sets it.
  base::Error localOfferErr;
  std::function<void()> beforeLocalOffer;  // runs inside setLocalOffer()
  // ------------------------------------------------------------------------------------

  base::Result<std::optional<StackPair>> selectedCandidatePair() override {
    log_->add("peer.selectedCandidatePair");
    if (beforeSelectedPair) beforeSelectedPair();
    return selected;
  }
  base::Error setRemoteAnswer(std::string_view sdp) override {
    log_->add("peer.setRemoteAnswer " + std::string(sdp));
    if (beforeAnswer) beforeAnswer();
    return answerErr;
  }
  base::Error addRemoteCandidate(std::string_view candidate,
                                 const std::optional<std::string>& sdpMid,
                                 std::optional<uint16_t> sdpMLineIndex) override {
    // Absent values print as "-": candidate "c" with no mid and index 0 logs
    // "peer.addRemoteCandidate c mid=- index=0".
    log_->add("peer.addRemoteCandidate " + std::string(candidate) + " mid=" + sdpMid.value_or("-") +
              " index=" + (sdpMLineIndex ? std::to_string(*sdpMLineIndex) : "-"));
    return candidateErr;
  }

  // onClose runs after the call is logged and before closeErr is returned. The shutdown tests use
  // it to inspect the session while its transports are closing.
  base::Error close() override {
    log_->add("peer.close");
    if (onClose) onClose();
    return closeErr;
  }

  base::Result<std::optional<StackPair>> selected = base::Error::make("no SCTP transport");
  std::function<void()> onClose;             // runs inside close()
  std::function<void()> beforeSelectedPair;  // runs inside selectedCandidatePair()
  std::function<void()> beforeAnswer;        // runs inside setRemoteAnswer()
  base::Error closeErr;
  base::Error answerErr;
  base::Error candidateErr;

 private:
  template <class Fn>
  Fn handler(const Fn& slot) {
    std::lock_guard lock(handlersMu_);
    return slot;
  }
  std::shared_ptr<CallLog> log_;
  std::mutex handlersMu_;
  std::function<void(std::optional<StackCandidateInit>)> localCandidateHandler_;
  std::function<void(StackConnectionState)> stateHandler_;
  std::function<void(const StackPair&)> pairHandler_;
};

class FakeSocket final : public SignalingSocket {
 public:
  explicit FakeSocket(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  // Hands out `incoming` in order, then runs `beforeEnd` and reports `readEnd`.
  base::Result<std::string> read(const base::ContextPtr&) override {
    // readMu is public so a test can lock it and append to `incoming` while the session may be
    // reading.
    std::lock_guard lock(readMu);
    if (!incoming.empty()) {
      std::string m = std::move(incoming.front());
      incoming.erase(incoming.begin());
      return m;
    }
    if (beforeEnd) beforeEnd();
    // Once the script runs out, no read succeeds again. It fails with readEnd when that holds an
    // error, otherwise with "socket closed".
    return readEnd ? readEnd : base::Error::make("socket closed");
  }
  base::Error writeText(const base::ContextPtr& ctx, std::string_view message) override {
    log_->add("socket.write " + std::string(message));
    if (beforeWrite) beforeWrite();
    // Keeps the deadline and done state of the last write's context, so a test can check that the
    // close frame was written under a live, bounded context of its own.
    writeDeadline = ctx->deadline();
    writeCtxEnded = ctx->done();
    ++writes;
    // The check follows the increment. With failWriteAt = 2, the first write returns writeErr, the
    // second returns "broken pipe" and the third returns writeErr again; 0 turns this off.
    if (failWriteAt != 0 && writes == failWriteAt) return base::Error::make("broken pipe");
    return writeErr;
  }
  base::Error close(uint16_t code, std::string_view reason) override {
    log_->add("socket.close " + std::to_string(code) + " " + std::string(reason));
    return closeErr;
  }
  std::string selectedSubprotocol() const override { return selected; }
  void setReadLimit(uint64_t bytes) override {
    log_->add("socket.setReadLimit " + std::to_string(bytes));
  }

  std::string selected = "quillop.p2p.v1";
  std::optional<base::Clock::time_point> writeDeadline;
  bool writeCtxEnded = false;
  std::mutex readMu;
  std::vector<std::string> incoming;
  std::function<void()> beforeEnd;    // runs when the scripted messages have run out
  std::function<void()> beforeWrite;  // runs inside writeText()
  base::Error readEnd;
  // Fails the write numbered `failWriteAt` (from 1), when set.
  int failWriteAt = 0;
  int writes = 0;
  base::Error writeErr;
  base::Error closeErr;

 private:
  std::shared_ptr<CallLog> log_;
};

// Logger that keeps every call with its level, message and a copy of the attributes, appended
// under mu. Tests read records after the logging session call has returned.
class RecordingLogger final : public Logger {
 public:
  struct Record {
    LogLevel level;
    std::string message;
    std::vector<LogAttr> attrs;
  };
  void log(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) override {
    std::lock_guard lock(mu);
    records.push_back({level, std::string(message), attrs});
  }
  std::mutex mu;
  std::vector<Record> records;
};

}  // namespace testing
}  // namespace p2pcore

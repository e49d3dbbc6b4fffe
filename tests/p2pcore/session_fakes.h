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
#include "p2pcore/platform.h"
#include "p2pcore/session.h"

namespace p2pcore {

struct SessionTestAccess {
  static std::mutex& writeMu(Session& s) { return s.writeMu; }
  static base::Channel<Event>& events(Session& s) { return s.events; }
  static base::Channel<base::Error>& terminal(Session& s) { return s.terminal; }
  static base::ContextPtr ctx(Session& s) { return s.ctx; }
  static void addPending(Session& s, const std::string& id, pendingResponse entry) {
    std::lock_guard lock(s.pendingMu);
    s.bufferedResponseBody += static_cast<int64_t>(entry.body.size());
    s.pending.emplace(id, std::move(entry));
  }
  static size_t pendingCount(Session& s) {
    std::lock_guard lock(s.pendingMu);
    return s.pending.size();
  }
  static int64_t bufferedResponseBody(Session& s) {
    std::lock_guard lock(s.pendingMu);
    return s.bufferedResponseBody;
  }
};

namespace testing {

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

class FakePeer final : public PeerConnection {
 public:
  explicit FakePeer(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  base::Result<std::optional<StackPair>> selectedCandidatePair() override {
    log_->add("peer.selectedCandidatePair");
    return selected;
  }
  base::Error close() override {
    log_->add("peer.close");
    if (onClose) onClose();
    return closeErr;
  }

  base::Result<std::optional<StackPair>> selected = base::Error::make("no SCTP transport");
  std::function<void()> onClose;  // runs inside close()
  base::Error closeErr;

 private:
  std::shared_ptr<CallLog> log_;
};

class FakeSocket final : public SignalingSocket {
 public:
  explicit FakeSocket(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  base::Error writeText(const base::ContextPtr& ctx, std::string_view message) override {
    log_->add("socket.write " + std::string(message));
    writeDeadline = ctx->deadline();
    writeCtxEnded = ctx->done();
    return writeErr;
  }
  base::Error close(uint16_t code, std::string_view reason) override {
    log_->add("socket.close " + std::to_string(code) + " " + std::string(reason));
    return closeErr;
  }

  std::optional<base::Clock::time_point> writeDeadline;
  bool writeCtxEnded = false;
  base::Error writeErr;
  base::Error closeErr;

 private:
  std::shared_ptr<CallLog> log_;
};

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

// A scripted gateway for establishment tests: a signaling socket whose reads block until the
// test sends a frame, whose writes the test reads back in order, and the frames and pairs a
// device's gateway would send.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/sync.h"
#include "p2pcore/platform/interfaces.h"
#include "tests/p2pcore/session_fakes.h"

namespace p2pcore::testing {

using namespace std::chrono_literals;

// Bounds every wait of a script, so a broken session fails the test instead of hanging it.
inline constexpr auto kScriptWait = 10s;

class GatewaySocket final : public SignalingSocket {
 public:
  explicit GatewaySocket(std::shared_ptr<CallLog> log) : log_(std::move(log)) {}

  base::Result<std::string> read(const base::ContextPtr& ctx) override {
    auto message = incoming_.receive(ctx);
    if (!message) return base::Error::make("socket closed");
    return std::move(*message);
  }
  base::Error writeText(const base::ContextPtr&, std::string_view message) override {
    log_->add("socket.write " + std::string(message));
    const int n = ++writes_;
    if (n == failWriteAt) return base::Error::make("broken pipe");
    if (onWrite) onWrite(std::string(message), n);
    (void)written_.tryOffer(std::string(message));
    return {};
  }
  base::Error close(uint16_t code, std::string_view reason) override {
    log_->add("socket.close " + std::to_string(code) + " " + std::string(reason));
    incoming_.close();
    return {};
  }
  std::string selectedSubprotocol() const override { return selected; }
  void setReadLimit(uint64_t bytes) override {
    log_->add("socket.setReadLimit " + std::to_string(bytes));
  }

  // The gateway's side.
  void send(std::string frame) { (void)incoming_.tryOffer(std::move(frame)); }
  size_t unread() const { return incoming_.size(); }
  // Ends the connection after the frames already sent.
  void drop() { incoming_.close(); }
  // The next frame the session wrote; nullopt when none came in time.
  std::optional<std::string> nextWrite() {
    auto [ctx, cancel] = base::Context::withTimeout(base::Context::background(), kScriptWait);
    auto message = written_.receive(ctx);
    cancel();
    return message;
  }

  std::string selected = "quillop.p2p.v1";
  int failWriteAt = 0;  // fails the write numbered so (from 1) when set
  // Runs inside each write, on the writer's thread, before the frame is handed to the script.
  std::function<void(const std::string& frame, int n)> onWrite;

 private:
  std::shared_ptr<CallLog> log_;
  std::atomic<int> writes_{0};
  base::Channel<std::string> incoming_{256};
  base::Channel<std::string> written_{256};
};

// Polls `done` until it holds or the script bound passes.
inline bool eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + kScriptWait;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

inline bool logged(const CallLog& log, const std::string& prefix) {
  for (const auto& c : log.calls()) {
    if (c.starts_with(prefix)) return true;
  }
  return false;
}

inline const std::string kAnswerFrame =
    R"({"type":"answer","sdp":"v=0\no=- 2 2 IN IP4 0.0.0.0\ns=-\nt=0 0\nm=application 9 UDP/DTLS/SCTP webrtc-datachannel\n"})";
inline const std::string kDirectPathFrame =
    R"({"type":"path","path":"direct","localCandidateType":"host","remoteCandidateType":"srflx","protocol":"udp"})";
inline const std::string kRelayPathFrame =
    R"({"type":"path","path":"relay","localCandidateType":"relay","remoteCandidateType":"relay","protocol":"udp"})";
inline const std::string kRemoteHostFrame =
    R"({"type":"candidate","candidate":{"candidate":"candidate:9 1 udp 2122260223 198.51.100.20 50000 typ host","sdpMid":"0","sdpMLineIndex":0}})";
inline const std::string kCloseFrame = R"({"type":"close"})";

inline const StackPair kLocalDirect{StackCandidate{CandidateType::kHost, CandidateProtocol::kUdp},
                                    StackCandidate{CandidateType::kSrflx, CandidateProtocol::kUdp}};
inline const StackPair kLocalRelay{StackCandidate{CandidateType::kRelay, CandidateProtocol::kUdp},
                                   StackCandidate{CandidateType::kRelay, CandidateProtocol::kUdp}};

inline StackCandidateInit localCandidate(std::string line) {
  return StackCandidateInit{std::move(line), "0", 0};
}
inline const std::string kLocalHost = "candidate:1 1 udp 2122260223 192.0.2.10 50000 typ host";
inline const std::string kLocalRelayLine = "candidate:3 1 udp 41885695 203.0.113.5 3478 typ relay";

}  // namespace p2pcore::testing

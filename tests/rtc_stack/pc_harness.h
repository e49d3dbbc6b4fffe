// Two peer connections in one process and a signaling channel between them that behaves
// like the gateway: frames queue until the other side can take them.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "rtc/peer_connection/peer_connection.h"

namespace rtc::testing {

using namespace std::chrono_literals;

// Gathering sees only the given IPs, all on one interface named "test0". An IP string that does
// not parse makes make_address throw.
class FixedInterfaces final : public ice::InterfaceEnumerator {
 public:
  explicit FixedInterfaces(std::vector<std::string> ips) : ips_(std::move(ips)) {}
  base::Result<std::vector<ice::NetworkAddress>> enumerate() override {
    std::vector<ice::NetworkAddress> out;
    for (const auto& ip : ips_) out.push_back({"test0", boost::asio::ip::make_address(ip)});
    return out;
  }

 private:
  std::vector<std::string> ips_;
};

// Polls `done` until it holds; the bound only keeps a broken test from hanging.
inline bool waitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 20s) {
  const auto end = std::chrono::steady_clock::now() + bound;
  // Checks every 2 ms; it returns false only once the bound has passed with `done` still false.
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(2ms);
  }
  return true;
}

// Everything one peer connection reported, readable from the test thread.
struct PeerLog {
  // Guards every field below. It is mutable so the const helpers can lock it too.
  mutable std::mutex mu;
  std::vector<PeerConnectionState> states;
  std::vector<IceCandidateInit> candidates;
  bool gathered = false;
  std::vector<std::shared_ptr<DataChannel>> remoteChannels;
  std::vector<CandidatePair> pairs;
  std::vector<std::string> channelEvents;  // "open label", "close label"
  std::vector<std::pair<std::vector<uint8_t>, bool>> messages;

  // Runs fn under the lock and returns its result. fn must not call with again, because std::mutex
  // is not recursive.
  template <class Fn>
  auto with(Fn fn) const {
    std::lock_guard l(mu);
    return fn();
  }
  bool sawState(PeerConnectionState s) const {
    return with([&] { return std::find(states.begin(), states.end(), s) != states.end(); });
  }
  bool sawEvent(const std::string& e) const {
    return with([&] {
      return std::find(channelEvents.begin(), channelEvents.end(), e) != channelEvents.end();
    });
  }
  size_t messageCount() const {
    return with([&] { return messages.size(); });
  }
};

// The callbacks keep a reference to `log`, so the log must outlive every event of the channel.
inline void watchChannel(const std::shared_ptr<DataChannel>& ch, PeerLog& log) {
  const std::string label = ch->label();
  ch->onOpen([&log, label] { log.with([&] { log.channelEvents.push_back("open " + label); }); });
  ch->onClose([&log, label] { log.with([&] { log.channelEvents.push_back("close " + label); }); });
  ch->onMessage([&log](std::vector<uint8_t>&& d, bool text) {
    log.with([&] { log.messages.emplace_back(std::move(d), text); });
  });
}

struct Peer {
  std::unique_ptr<PeerConnection> pc;
  PeerLog log;
  // Candidates from the other side that wait for our remote description.
  std::mutex inboxMu;
  std::vector<IceCandidateInit> inbox;
  bool remoteSet = false;

  // The lock means a candidate arriving while remoteApplied runs is either flushed by it or added
  // here, never lost in between.
  void deliver(const IceCandidateInit& c) {
    std::lock_guard l(inboxMu);
    if (remoteSet) {
      // A test may close the connection while candidates still trickle in.
      auto err = pc->addIceCandidate(c);
      // Errors are tolerated only once the connection is closed.
      EXPECT_TRUE(!err || pc->signalingState() == SignalingState::kClosed) << c.candidate;
    } else {
      inbox.push_back(c);
    }
  }
  void remoteApplied() {
    std::lock_guard l(inboxMu);
    remoteSet = true;
    for (const auto& c : inbox) {
      auto err = pc->addIceCandidate(c);
      EXPECT_TRUE(!err || pc->signalingState() == SignalingState::kClosed) << c.candidate;
    }
    inbox.clear();
  }
};

// Only loopback is gathered, and pacing and the nomination delay are shortened so that tests
// connect quickly.
inline Configuration loopbackConfig() {
  Configuration c;
  c.interfaces = std::make_shared<FixedInterfaces>(std::vector<std::string>{"127.0.0.1"});
  c.iceTiming.pacing = 5ms;
  c.iceTiming.nominationDelay = 50ms;
  return c;
}

class PeerPair {
 public:
  explicit PeerPair(Configuration offer = loopbackConfig(),
                    Configuration answer = loopbackConfig()) {
    // Each side's candidate callback hands candidates to the other Peer, so each is given a
    // reference to the other.
    make(offerer, std::move(offer), answerer);
    make(answerer, std::move(answer), offerer);
  }
  ~PeerPair() {
    // The connections go first: their events refer to the logs.
    offerer.pc.reset();
    // The offerer goes first, then the answerer.
    answerer.pc.reset();
  }

  // Offer, answer and trickle; `mutateAnswer` may tamper with the answer text.
  void negotiate(const std::function<void(std::string&)>& mutateAnswer = nullptr) {
    auto offer = offerer.pc->createOffer();
    ASSERT_TRUE(offer.ok()) << offer.error().text();
    ASSERT_FALSE(offerer.pc->setLocalDescription(*offer));
    ASSERT_FALSE(answerer.pc->setRemoteDescription(*offer));
    answerer.remoteApplied();
    auto answer = answerer.pc->createAnswer();
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    ASSERT_FALSE(answerer.pc->setLocalDescription(*answer));
    if (mutateAnswer) mutateAnswer(answer->sdp);
    ASSERT_FALSE(offerer.pc->setRemoteDescription(*answer));
    offerer.remoteApplied();
  }

  Peer offerer, answerer;

 private:
  // If creation fails, the ASSERT returns early and self.pc stays null.
  static void make(Peer& self, Configuration config, Peer& other) {
    auto pc = PeerConnection::create(std::move(config));
    ASSERT_TRUE(pc.ok()) << pc.error().text();
    self.pc = std::move(*pc);
    PeerLog& log = self.log;
    self.pc->onConnectionStateChange(
        [&log](PeerConnectionState s) { log.with([&] { log.states.push_back(s); }); });
    // A null candidate only marks gathering as finished; the others are logged and passed to the
    // other side.
    self.pc->onLocalCandidate([&log, &other](std::optional<IceCandidateInit> c) {
      if (!c) {
        log.with([&] { log.gathered = true; });
        return;
      }
      log.with([&] { log.candidates.push_back(*c); });
      other.deliver(*c);
    });
    self.pc->onDataChannel([&log](std::shared_ptr<DataChannel> ch) {
      watchChannel(ch, log);
      log.with([&] { log.remoteChannels.push_back(ch); });
    });
    self.pc->onSelectedPairChange(
        [&log](const CandidatePair& p) { log.with([&] { log.pairs.push_back(p); }); });
  }
};

}  // namespace rtc::testing

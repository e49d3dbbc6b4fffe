// Test helpers for agents on real sockets: a network thread, an agent that records what
// it reports, fixed interfaces, a resolver with overrides, and a line-based child process.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "rtc/ice/agent.h"
#include "tests/support/line_process.h"

namespace rtc::ice::testing {

using namespace std::chrono_literals;

// TURN credentials of scripts/netns/coturn.
inline constexpr const char* kTurnUser = "quillop";
inline constexpr const char* kTurnPassword = "quillop-turn-test";

// Whether the process runs inside scripts/netns/run.
bool insideTestNetwork();

class NetThread {
 public:
  NetThread();
  ~NetThread();
  asio::io_context& io() { return io_; }
  // Runs `fn` on the network thread and waits for it.
  void run(const std::function<void()>& fn);
  // Handlers the network thread has run so far (its wakeups, near enough).
  uint64_t handlersRun() const { return handlers_; }

 private:
  std::atomic<uint64_t> handlers_{0};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::thread thread_;
};

class StaticInterfaces final : public InterfaceEnumerator {
 public:
  explicit StaticInterfaces(std::vector<std::string> ips, bool fail = false)
      : ips_(std::move(ips)), fail_(fail) {}
  base::Result<std::vector<NetworkAddress>> enumerate() override;

 private:
  std::vector<std::string> ips_;
  bool fail_;
};

// Names in `overrides` resolve to the given addresses; names in `refused` fail as the
// core's restricted resolver does; the rest go to the system resolver.
class MapResolver final : public Resolver {
 public:
  std::map<std::string, std::vector<std::string>> overrides;
  std::set<std::string> refused;
  base::Result<std::vector<asio::ip::address>> resolve(const std::string& host,
                                                       uint16_t port) override;
};

// One agent and everything it reported.
class TestAgent {
 public:
  TestAgent(NetThread& net, AgentConfig config);
  ~TestAgent();

  Agent& agent() { return *agent_; }
  // Trickles this agent's candidates (and end of candidates) to `other`.
  void forwardTo(TestAgent& other);
  void forwardTo(std::function<void(const Candidate&)> candidate, std::function<void()> end);

  bool waitGathered(Duration limit = 10s);
  bool waitState(ConnectionState state, Duration limit = 10s);
  bool waitReceived(size_t count, Duration limit = 5s);
  std::vector<Candidate> candidates();
  std::vector<ConnectionState> states();
  std::vector<std::vector<uint8_t>> received();
  bool send(const std::vector<uint8_t>& bytes);

 private:
  bool waitFor(const std::function<bool()>& done, Duration limit);

  NetThread& net_;
  std::unique_ptr<Agent> agent_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Candidate> candidates_;
  bool gathered_ = false;
  std::vector<ConnectionState> states_;
  std::vector<std::vector<uint8_t>> received_;
  std::function<void(const Candidate&)> forwardCandidate_;
  std::function<void()> forwardEnd_;
};

AgentConfig hostConfig(Role role, const std::string& ip);
// Consent and server timings short enough for tests.
Timing fastTiming();

// Connects two agents (credentials, trickled candidates, gathering) and waits until both
// are connected.
bool connectAgents(TestAgent& a, TestAgent& b, Duration limit = 10s);

using ChildProcess = testing_support::LineProcess;

}  // namespace rtc::ice::testing

/*
 * Runs ICE agents on their own network thread and records what they report, so test code on
 * another thread can wait for it. NetThread owns an io_context that its thread drives one handler
 * at a time. TestAgent creates an Agent on that context, stores each callback's event under one
 * mutex and wakes waiters through a condition variable, and can trickle its candidates to another
 * agent. StaticInterfaces and MapResolver feed fixed addresses into an agent's configuration, and
 * connectAgents pairs two TestAgents and waits until both report connected.
 */
#include "tests/rtc_ice/agent_harness.h"

#include <boost/asio/post.hpp>
#include <cstdlib>
#include <future>

namespace rtc::ice::testing {

// True whenever QC_NETNS_DIR is set, whatever its value.
bool insideTestNetwork() {
  return std::getenv("QC_NETNS_DIR") != nullptr;
}

// Members are built in declaration order (handlers_, io_, guard_, thread_), so the thread starts
// only after the context and its work guard exist. The guard keeps run_one blocking while no
// handler is queued instead of returning 0, and each handler that runs bumps the counter.
NetThread::NetThread()
    : guard_(asio::make_work_guard(io_)), thread_([this] {
        while (io_.run_one()) ++handlers_;
      }) {}

// Handlers posted to the single thread run in order, so waiting for an empty one first lets
// earlier posts, such as agent closes, finish. Dropping the guard and stopping the context then
// makes run_one return 0 and ends the loop before join.
NetThread::~NetThread() {
  // Let closes that were posted run, then stop.
  run([] {});
  guard_.reset();
  io_.stop();
  thread_.join();
}

// Blocks the caller until the network thread has run fn. The handler can capture this frame by
// reference only because the caller waits on the future.
void NetThread::run(const std::function<void()>& fn) {
  std::promise<void> done;
  asio::post(io_, [&] {
    fn();
    done.set_value();
  });
  done.get_future().wait();
}

base::Result<std::vector<NetworkAddress>> StaticInterfaces::enumerate() {
  // With fail_ set, every call reports an error, for agents that cannot list their interfaces.
  if (fail_) return base::Error::make("interfaces unavailable");
  std::vector<NetworkAddress> out;
  // Every address is reported under the same interface name; make_address throws on a string that
  // is not an IP address.
  for (const auto& ip : ips_) out.push_back({"test0", asio::ip::make_address(ip)});
  return out;
}

base::Result<std::vector<asio::ip::address>> MapResolver::resolve(const std::string& host,
                                                                  uint16_t port) {
  // A refused name fails before overrides are looked at, so a name in both sets fails.
  if (refused.count(host)) {
    return base::Error::make("ICE endpoint resolved to a non-public address");
  }
  if (auto it = overrides.find(host); it != overrides.end()) {
    std::vector<asio::ip::address> out;
    for (const auto& ip : it->second) out.push_back(asio::ip::make_address(ip));
    return out;
  }
  // Names in neither set go to the system resolver with the same port.
  return systemResolver()->resolve(host, port);
}

TestAgent::TestAgent(NetThread& net, AgentConfig config) : net_(net) {
  AgentCallbacks cb;
  // Each callback copies the forwarder under mu_ and calls it only after unlocking, so forwarding
  // into another agent does not run with this agent's lock held. Waiters are woken after the lock
  // is released.
  cb.onLocalCandidate = [this](const Candidate& c) {
    std::function<void(const Candidate&)> forward;
    {
      std::lock_guard lock(mu_);
      candidates_.push_back(c);
      forward = forwardCandidate_;
    }
    cv_.notify_all();
    if (forward) forward(c);
  };
  cb.onGatheringDone = [this] {
    std::function<void()> forward;
    {
      std::lock_guard lock(mu_);
      gathered_ = true;
      forward = forwardEnd_;
    }
    cv_.notify_all();
    if (forward) forward();
  };
  cb.onStateChange = [this](ConnectionState s) {
    {
      std::lock_guard lock(mu_);
      states_.push_back(s);
    }
    cv_.notify_all();
  };
  auto created = Agent::create(net.io(), std::move(config), std::move(cb));
  // A failed creation becomes an exception, so no TestAgent exists without an agent.
  if (!created.ok()) throw std::runtime_error(created.error().text());
  agent_ = std::move(*created);
  agent_->onReceive([this](std::span<const uint8_t> data) {
    {
      std::lock_guard lock(mu_);
      // The span is copied into an owned vector, which test threads read later through received().
      received_.emplace_back(data.begin(), data.end());
    }
    cv_.notify_all();
  });
}

TestAgent::~TestAgent() {
  // Waiting for an empty handler after close lets whatever close queued on the network thread run
  // before the callbacks that capture this are destroyed.
  agent_->close();
  net_.run([] {});  // the close has run on the network thread
}

void TestAgent::forwardTo(TestAgent& other) {
  // Captures the other agent by raw pointer, so that TestAgent must outlive any candidate this one
  // still reports.
  Agent* to = &other.agent();
  forwardTo([to](const Candidate& c) { to->addRemoteCandidate(c); },
            [to] { to->endOfRemoteCandidates(); });
}

void TestAgent::forwardTo(std::function<void(const Candidate&)> candidate,
                          std::function<void()> end) {
  // Both forwarders change together under mu_. A candidate reported before this call is stored but
  // not forwarded.
  std::lock_guard lock(mu_);
  forwardCandidate_ = std::move(candidate);
  forwardEnd_ = std::move(end);
}

bool TestAgent::waitFor(const std::function<bool()>& done, Duration limit) {
  std::unique_lock lock(mu_);
  // The predicate is evaluated with mu_ held. The result is false only when the predicate still
  // fails at the limit.
  return cv_.wait_for(lock, limit, done);
}

bool TestAgent::waitGathered(Duration limit) {
  return waitFor([this] { return gathered_; }, limit);
}

bool TestAgent::waitState(ConnectionState state, Duration limit) {
  // Only the latest state counts: a state reached and left before the check does not match.
  return waitFor([&] { return !states_.empty() && states_.back() == state; }, limit);
}

bool TestAgent::waitReceived(size_t count, Duration limit) {
  // Counts received messages, not bytes.
  return waitFor([&] { return received_.size() >= count; }, limit);
}

std::vector<Candidate> TestAgent::candidates() {
  std::lock_guard lock(mu_);
  return candidates_;
}

std::vector<ConnectionState> TestAgent::states() {
  std::lock_guard lock(mu_);
  return states_;
}

std::vector<std::vector<uint8_t>> TestAgent::received() {
  std::lock_guard lock(mu_);
  return received_;
}

bool TestAgent::send(const std::vector<uint8_t>& bytes) {
  bool ok = false;
  // Sends from the network thread and hands the agent's result back once run has returned.
  net_.run([&] { ok = agent_->send(bytes); });
  return ok;
}

Timing fastTiming() {
  Timing t;
  t.consentInterval = 300ms;
  t.disconnectedAfter = 1500ms;
  t.consentTimeout = 4s;
  t.failTimeout = 3s;
  t.serverRto = 100ms;
  t.serverMaxTransmits = 3;
  t.serverLastWaitFactor = 4;
  t.reliableTimeout = 3s;
  return t;
}

// One fixed interface at ip and fast timings; no servers are set.
AgentConfig hostConfig(Role role, const std::string& ip) {
  AgentConfig c;
  c.role = role;
  c.interfaces = std::make_shared<StaticInterfaces>(std::vector<std::string>{ip});
  c.timing = fastTiming();
  return c;
}

// Forwarders and remote credentials are set before either side gathers, so every trickled
// candidate has somewhere to go. Each wait gets the full limit, so the call can take up to twice
// limit.
bool connectAgents(TestAgent& a, TestAgent& b, Duration limit) {
  a.forwardTo(b);
  b.forwardTo(a);
  a.agent().setRemoteCredentials(b.agent().localUfrag(), b.agent().localPassword());
  b.agent().setRemoteCredentials(a.agent().localUfrag(), a.agent().localPassword());
  a.agent().gather();
  b.agent().gather();
  return a.waitState(ConnectionState::kConnected, limit) &&
         b.waitState(ConnectionState::kConnected, limit);
}

}  // namespace rtc::ice::testing

// Agents on loopback without the test network: name lookups that hang, the trust store
// for TURN over TLS, and a callback that throws.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/asio/post.hpp>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <set>

#include "tests/rtc_ice/agent_harness.h"

namespace rtc::ice::testing {
namespace {

// Resolves every name to 127.0.0.1 at once, except mDNS names, which hang until
// released, as on a desktop whose nss-mdns waits for an answer nobody sends.
class HangingMdnsResolver final : public Resolver {
 public:
  base::Result<std::vector<asio::ip::address>> resolve(const std::string& host, uint16_t) override {
    std::unique_lock lock(mu_);
    asked_.insert(host);
    cv_.notify_all();
    if (host.ends_with(".local")) {
      ++hanging_;
      cv_.notify_all();
      cv_.wait(lock, [&] { return released_; });
      --hanging_;
      return base::Error::make("cannot resolve host: no answer");
    }
    return std::vector<asio::ip::address>{asio::ip::make_address("127.0.0.1")};
  }
  bool waitHanging(int n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return hanging_ >= n; });
  }
  bool waitAsked(const std::string& host) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return asked_.count(host) > 0; });
  }
  void release() {
    std::lock_guard lock(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::set<std::string> asked_;
  int hanging_ = 0;
  bool released_ = false;
};

AgentConfig loopbackConfig(std::shared_ptr<Resolver> resolver) {
  AgentConfig c = hostConfig(Role::kControlling, "127.0.0.1");
  c.resolver = std::move(resolver);
  return c;
}

std::string mdnsCandidate(int i) {
  return "candidate:1 1 udp 2130706431 peer" + std::to_string(i) + ".local 9 typ host";
}

// Sessions whose peers sent names that hang take every worker remote names may use; a new
// session still has its STUN server's name looked up.
TEST(Agent, ServerNamesAreLookedUpWhileRemoteNamesHang) {
  auto resolver = std::make_shared<HangingMdnsResolver>();
  NetThread net;
  std::vector<std::unique_ptr<TestAgent>> flooded;
  for (int s = 0; s < 6; ++s) {
    flooded.push_back(std::make_unique<TestAgent>(net, loopbackConfig(resolver)));
    for (int i = 0; i < 4; ++i) {
      ASSERT_TRUE(flooded.back()->agent().addRemoteCandidate(mdnsCandidate(s * 10 + i)).ok());
    }
  }
  ASSERT_TRUE(resolver->waitHanging(4));
  auto config = loopbackConfig(resolver);
  config.servers = {{{"stun:stun.test:3478"}, "", ""}};
  TestAgent fresh(net, config);
  fresh.agent().gather();
  EXPECT_TRUE(resolver->waitAsked("stun.test"));
  resolver->release();
}

// A name that hangs ends at its deadline: the end of the peer's candidates then counts,
// and with nothing to check the session fails instead of waiting on the lookup.
TEST(Agent, HangingRemoteNamesEndAtTheirDeadline) {
  auto resolver = std::make_shared<HangingMdnsResolver>();
  NetThread net;
  auto config = loopbackConfig(resolver);
  config.timing.remoteLookupTimeout = 200ms;
  config.timing.failTimeout = 1h;
  TestAgent a(net, config);
  a.agent().setRemoteCredentials("abcd", "0123456789abcdefghijkl");
  ASSERT_TRUE(a.agent().addRemoteCandidate(mdnsCandidate(1)).ok());
  a.agent().endOfRemoteCandidates();
  a.agent().gather();
  ASSERT_TRUE(resolver->waitHanging(1));
  EXPECT_TRUE(a.waitState(ConnectionState::kFailed));
  resolver->release();
}

// Runs `fn` on the network thread; false when it has not run within the limit (the
// thread is blocked).
bool networkThreadRuns(NetThread& net) {
  auto ran = std::make_shared<std::promise<void>>();
  auto done = ran->get_future();
  asio::post(net.io(), [ran] { ran->set_value(); });
  return done.wait_for(10s) == std::future_status::ready;
}

// A writer end of `fifo` once some thread has opened it for reading (and so is reading
// the trust store); -1 when none does within the limit.
int openWhenRead(const std::string& fifo, Duration limit) {
  auto end = Clock::now() + limit;
  for (;;) {
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0 || errno != ENXIO || Clock::now() >= end) return fd;
    std::this_thread::sleep_for(10ms);
  }
}

// The trust store is a FIFO here: whoever reads it blocks until the test lets go. The
// network thread must go on meanwhile, and a second session must not read it again. Exits
// with 0 when all holds.
[[noreturn]] void readTrustStoreFromAFifo() {
  auto dir = std::filesystem::temp_directory_path() / ("qc-trust-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir / "certs");
  const std::string fifo = (dir / "ca.pem").string();
  bool ok = ::mkfifo(fifo.c_str(), 0600) == 0;
  ::setenv("SSL_CERT_FILE", fifo.c_str(), 1);
  ::setenv("SSL_CERT_DIR", (dir / "certs").c_str(), 1);
  auto config = loopbackConfig(std::make_shared<HangingMdnsResolver>());
  config.servers = {{{"turns:turn.test:1"}, "user", "secret"}};
  NetThread net;
  TestAgent a(net, config);
  a.agent().gather();
  int writer = ok ? openWhenRead(fifo, 10s) : -1;
  ok = writer >= 0;
  if (!ok) std::fprintf(stderr, "nobody read the trust store\n");
  if (ok && !networkThreadRuns(net)) {
    std::fprintf(stderr, "the network thread waits for the trust store\n");
    std::_Exit(2);  // it would wait for ever
  }
  if (writer >= 0) ::close(writer);  // an empty store: the connection fails
  ok = ok && a.waitGathered();
  TestAgent b(net, config);
  b.agent().gather();
  ok = ok && b.waitGathered();
  if (ok && openWhenRead(fifo, 0s) >= 0) {
    std::fprintf(stderr, "the trust store was read again\n");
    ok = false;
  }
  std::filesystem::remove_all(dir);
  std::fflush(stderr);
  std::_Exit(ok ? 0 : 1);
}

// In a child process, since the store is read once per process.
TEST(Agent, TrustStoreIsReadOnceOffTheNetworkThread) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(readTrustStoreFromAFifo(), ::testing::ExitedWithCode(0), "");
}

// A callback that throws leaves the session failed, and that is reported: the failure
// does not leave every later event undelivered.
TEST(Agent, ACallbackThatThrowsFailsTheSession) {
  asio::io_context io;
  auto guard = asio::make_work_guard(io);
  // As the stack's network thread does: a handler that throws does not end the loop.
  std::thread thread([&] {
    for (;;) {
      try {
        io.run();
        return;
      } catch (...) {
      }
    }
  });
  std::mutex mu;
  std::condition_variable cv;
  std::vector<ConnectionState> states;
  AgentCallbacks cb;
  cb.onLocalCandidate = [](const Candidate&) { throw std::runtime_error("no memory"); };
  cb.onStateChange = [&](ConnectionState s) {
    std::lock_guard lock(mu);
    states.push_back(s);
    cv.notify_all();
  };
  auto agent = Agent::create(io, loopbackConfig(std::make_shared<HangingMdnsResolver>()), cb);
  ASSERT_TRUE(agent.ok());
  (*agent)->gather();
  {
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(
        lock, 10s, [&] { return !states.empty() && states.back() == ConnectionState::kFailed; }));
  }
  EXPECT_EQ((*agent)->state(), ConnectionState::kFailed);
  (*agent)->close();
  guard.reset();
  thread.join();
}

}  // namespace
}  // namespace rtc::ice::testing

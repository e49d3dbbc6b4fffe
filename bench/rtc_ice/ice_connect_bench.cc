// Connect time and idle cost of the ICE agent on real sockets inside the test network
// (run under scripts/netns/run), next to aioice measured in the same run:
//  - time from the start of checks (both sides hold each other's credentials and every
//    candidate) until both are connected, host/host and relay/relay through coturn (UDP),
//    for ours against ours, ours against aioice, and aioice against aioice;
//  - idle cost of a connected agent with consent checks at their default interval: CPU
//    time and network-thread wakeups per second, and aioice's CPU time alongside.
// Prints figures; asserts nothing.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/rtc_ice/agent_harness.h"

using namespace rtc::ice;
using namespace rtc::ice::testing;

namespace {

// Nine repetitions per transport mode and pairing; summary takes v[size/2], so when an even number
// of runs succeed it reports the upper of the two middle values.
constexpr int kRuns = 9;
constexpr const char* kTurnUrl = "turn:turn.quillop.test:3478";

// Each agent is offered exactly one interface address; with relay set, the policy limits it to
// relay candidates and the single TURN server with the shared test credentials is configured. All
// timing fields are left at their defaults, so connect times reflect default check pacing.
AgentConfig benchConfig(Role role, const std::string& ip, bool relay) {
  AgentConfig c;
  c.role = role;
  c.interfaces = std::make_shared<StaticInterfaces>(std::vector<std::string>{ip});
  if (relay) {
    c.policy = TransportPolicy::kRelay;
    c.servers = {{{kTurnUrl}, kTurnUser, kTurnPassword}};
  }
  return c;  // default timing
}

double msSince(TimePoint start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Takes the vector by value so sorting leaves the caller's samples untouched. Example: {12, 9, 15,
// 10} sorts to {9, 10, 12, 15}, giving median v[2] = 12 and min 9. An empty vector returns text
// instead of indexing.
std::string summary(std::vector<double> v) {
  if (v.empty()) return "no successful run";
  std::sort(v.begin(), v.end());
  char buf[96];
  std::snprintf(buf, sizeof buf, "median %7.2f ms  min %7.2f ms  (%zu runs)", v[v.size() / 2],
                v.front(), v.size());
  return buf;
}

// Gathering finishes on both sides before the clock starts, so candidate gathering (including any
// TURN allocation) is outside the figure. The timed span covers exchanging credentials and
// candidates and running checks until both agents report connected. Any failure returns nullopt
// and the run is simply left out of the summary.
std::optional<double> oursAgainstOurs(NetThread& net, bool relay) {
  TestAgent a(net, benchConfig(Role::kControlling, "198.51.100.10", relay));
  TestAgent b(net, benchConfig(Role::kControlled, "198.51.100.20", relay));
  a.agent().gather();
  b.agent().gather();
  if (!a.waitGathered() || !b.waitGathered()) return std::nullopt;
  auto start = Clock::now();
  a.agent().setRemoteCredentials(b.agent().localUfrag(), b.agent().localPassword());
  b.agent().setRemoteCredentials(a.agent().localUfrag(), a.agent().localPassword());
  for (const auto& c : b.candidates()) a.agent().addRemoteCandidate(c);
  for (const auto& c : a.candidates()) b.agent().addRemoteCandidate(c);
  // Both sides are told that no more remote candidates will follow, matching the premise that
  // every candidate is known when checks begin.
  a.agent().endOfRemoteCandidates();
  b.agent().endOfRemoteCandidates();
  if (!a.waitState(ConnectionState::kConnected) || !b.waitState(ConnectionState::kConnected)) {
    return std::nullopt;
  }
  return msSince(start);
}

// The peer script runs under the configured interpreter; mode picks its role ("controlled" or
// "pair"). In relay mode the same TURN server and credentials as benchConfig are passed, plus
// --relay. The peer binds the address that oursAgainstOurs gives the controlled side.
std::vector<std::string> aioiceArgs(const char* mode, bool relay) {
  std::vector<std::string> argv = {QC_PYTHON, QC_SOURCE_DIR "/tests/rtc_ice/aioice_peer.py", mode,
                                   "--host", "198.51.100.20"};
  if (relay) {
    for (const char* a : {"--turn", "turn.quillop.test:3478", "--turn-user", kTurnUser,
                          "--turn-password", kTurnPassword, "--relay"}) {
      argv.push_back(a);
    }
  }
  return argv;
}

// The two figures come from different processes and clocks, so they are summarised separately
// rather than subtracted.
struct AioiceRun {
  double ours = 0;    // until our agent is connected
  double theirs = 0;  // aioice's own connect() time
};

// Our agent (controlling) against an aioice peer; `idle` keeps the pair up that long and
// reports the idle cost of both sides.
std::optional<AioiceRun> oursAgainstAioice(NetThread& net, bool relay, Duration idle = {}) {
  ChildProcess peer(aioiceArgs("controlled", relay));
  TestAgent ours(net, benchConfig(Role::kControlling, "198.51.100.10", relay));
  ours.agent().gather();
  if (!ours.waitGathered()) return std::nullopt;
  std::vector<std::string> theirs;
  for (;;) {
    // The peer sends "cred UFRAG PASSWORD", one "cand LINE" per candidate, then "end"; each line
    // must arrive within 10 s or the run is dropped.
    auto line = peer.readLine(10s);
    if (!line) return std::nullopt;
    if (*line == "end") break;
    theirs.push_back(*line);
  }
  // As in oursAgainstOurs, the clock starts only after the peer has gathered and reported
  // everything.
  auto start = Clock::now();
  for (const auto& line : theirs) {
    if (line.rfind("cred ", 0) == 0) {
      // "cred " is five characters, so the ufrag runs from index 5 to the next space and the
      // password is the rest. Example: "cred ab12 pw34" gives sp = 9, ufrag substr(5, 4) = "ab12",
      // password "pw34".
      auto sp = line.find(' ', 5);
      ours.agent().setRemoteCredentials(line.substr(5, sp - 5), line.substr(sp + 1));
    } else if (line.rfind("cand ", 0) == 0) {
      (void)ours.agent().addRemoteCandidate(line.substr(5));
    }
  }
  ours.agent().endOfRemoteCandidates();
  // Our side is sent in the same line format, closed by "end", only after the peer's credentials
  // and candidates have been applied.
  peer.writeLine("cred " + ours.agent().localUfrag() + " " + ours.agent().localPassword());
  for (const auto& c : ours.candidates()) peer.writeLine("cand " + formatCandidate(c));
  peer.writeLine("end");
  if (!ours.waitState(ConnectionState::kConnected)) return std::nullopt;
  AioiceRun run;
  run.ours = msSince(start);
  auto done = peer.readLine(10s);
  if (!done || done->rfind("connected ", 0) != 0) return std::nullopt;
  // "connected " is ten characters; the remainder is parsed as the peer's own connect time.
  run.theirs = std::stod(done->substr(10));
  if (idle > Duration::zero()) {
    // CPU time of every thread of the peer, in nanoseconds (schedstat resolution).
    auto cpu = [&] {
      double ns = 0;
      std::string task = "/proc/" + std::to_string(peer.pid()) + "/task";
      for (const auto& t : std::filesystem::directory_iterator(task)) {
        std::ifstream f(t.path() / "schedstat");
        double onCpu = 0;
        if (f >> onCpu) ns += onCpu;
      }
      return ns / 1e6;
    };
    double before = cpu();
    std::this_thread::sleep_for(idle);
    double seconds = std::chrono::duration<double>(idle).count();
    // The difference between the two samples, divided by the idle seconds, gives milliseconds of
    // peer CPU per second.
    std::printf("  aioice peer, connected and idle: %.2f ms CPU per second\n",
                (cpu() - before) / seconds);
  }
  peer.writeLine("quit");
  return run;
}

// In "pair" mode the script runs both sides itself and prints a single "connected" line with its
// own timing; the wait is longer than the per-line limit used against our agent.
std::optional<double> aioiceAgainstAioice(bool relay) {
  ChildProcess pair(aioiceArgs("pair", relay));
  auto line = pair.readLine(30s);
  if (!line || line->rfind("connected ", 0) != 0) return std::nullopt;
  return std::stod(line->substr(10));
}

// User plus system CPU of this whole process, across all threads, in milliseconds. Example: 1 s
// 200000 us user and 0 s 300000 us system give 1000 + 500 = 1500 ms.
double cpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1000.0 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1000.0;
}

}  // namespace

int main() {
  // Exit code 2 marks the wrong environment, as distinct from 1 for a failed TURN server start.
  if (!insideTestNetwork()) {
    std::fprintf(stderr, "run inside scripts/netns/run\n");
    return 2;
  }
  // The TURN server must be running before any relay run; if it fails to start, nothing is
  // measured.
  if (std::system(QC_SOURCE_DIR "/scripts/netns/coturn start") != 0) return 1;
  // One network thread serves every one of our agents in every run, and its handler counter is
  // read for the idle figures.
  NetThread net;
  std::printf("time from start of checks until connected (default timing)\n");
  // Host mode runs first, then relay; within each repetition the three pairings run back to back,
  // so they see similar conditions.
  for (bool relay : {false, true}) {
    std::vector<double> ours, mixed, mixedTheirs, aioice;
    for (int i = 0; i < kRuns; ++i) {
      if (auto t = oursAgainstOurs(net, relay)) ours.push_back(*t);
      if (auto t = oursAgainstAioice(net, relay)) {
        mixed.push_back(t->ours);
        mixedTheirs.push_back(t->theirs);
      }
      if (auto t = aioiceAgainstAioice(relay)) aioice.push_back(*t);
    }
    const char* what = relay ? "relay/relay via coturn (UDP)" : "host/host";
    std::printf("%s\n", what);
    std::printf("  ours vs ours:                 %s\n", summary(ours).c_str());
    std::printf("  ours vs aioice (ours):        %s\n", summary(mixed).c_str());
    std::printf("  ours vs aioice (aioice's own): %s\n", summary(mixedTheirs).c_str());
    std::printf("  aioice vs aioice:             %s\n", summary(aioice).c_str());
  }

  constexpr auto kIdle = 20s;
  std::printf(
      "idle cost over %lld s, connected host/host, consent every ~5 s\n",
      static_cast<long long>(std::chrono::duration_cast<std::chrono::seconds>(kIdle).count()));
  {
    TestAgent a(net, benchConfig(Role::kControlling, "198.51.100.10", false));
    TestAgent b(net, benchConfig(Role::kControlled, "198.51.100.20", false));
    if (connectAgents(a, b)) {
      // Sampling begins one second after connecting, keeping the tail of connection setup out of
      // the idle figures.
      std::this_thread::sleep_for(1s);
      double cpu0 = cpuMs();
      // Both agents share this process and the network thread, so CPU and handler counts are
      // halved to give a per-agent average.
      uint64_t h0 = net.handlersRun();
      std::this_thread::sleep_for(kIdle);
      double seconds = std::chrono::duration<double>(kIdle).count();
      std::printf("  ours, per agent: %.3f ms CPU per second, %.2f wakeups per second\n",
                  (cpuMs() - cpu0) / seconds / 2,
                  static_cast<double>(net.handlersRun() - h0) / seconds / 2);
    }
  }
  (void)oursAgainstAioice(net, false, kIdle);
  (void)std::system(QC_SOURCE_DIR "/scripts/netns/coturn stop");
  // Exits 0 even when runs fail; failures appear only as fewer runs or "no successful run" in the
  // summaries.
  return 0;
}

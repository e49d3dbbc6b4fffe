// STUN codec and candidate-line rates: a connectivity check (USERNAME, PRIORITY,
// ICE-CONTROLLING, USE-CANDIDATE, MESSAGE-INTEGRITY, FINGERPRINT) encoded, and parsed with
// its integrity verified; candidate lines parsed and formatted. Prints operations per
// second (best of several runs).
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>

#include "rtc/ice/candidate.h"
#include "rtc/stun/integrity.h"
#include "rtc/stun/message.h"

namespace {

// Ten runs of `ops` calls each; the fastest run's calls per second is kept, so a run slowed by
// interruption does not lower the figure.
double bestRate(int ops, const std::function<void()>& work) {
  double best = 0;
  for (int run = 0; run < 10; ++run) {
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < ops; ++i) work();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, ops / took.count());
  }
  return best;
}

// Every timed result is added here and main's exit status depends on it, which keeps the timed
// work from being discarded as unused.
size_t sink = 0;

}  // namespace

int main() {
  using namespace rtc;
  // The key is derived once, outside the timed loops, so its cost is in neither figure.
  const auto key = stun::shortTermKey("0123456789abcdefghijkl");
  stun::Message check(stun::Method::kBinding, stun::MessageClass::kRequest,
                      stun::newTransactionId());
  check.addString(stun::attr::kUsername, "abcdefgh:ijklmnop");
  check.addUint32(stun::attr::kPriority, 1862270975);
  check.addUint64(stun::attr::kIceControlling, 0x0123456789abcdefULL);
  check.addFlag(stun::attr::kUseCandidate);
  // The wire form is encoded once so every parse iteration verifies the same bytes; the encode
  // loop repeats this same call.
  const auto wire = check.encode(key, true);

  double encode = bestRate(200000, [&] { sink += check.encode(key, true).size(); });
  double parse = bestRate(200000, [&] {
    auto m = stun::parse(wire);
    // Adds 1 only when parsing succeeds and the integrity check passes with the same key.
    sink += m.ok() && m->verifyIntegrity(wire, key);
  });
  const char* line =
      "candidate:842163049 1 udp 1677729535 203.0.113.7 46154 typ srflx raddr 10.0.0.2 rport "
      "46154 generation 0 ufrag 9Tr7 network-cost 999";
  // Parsed once up front so the format loop formats one fixed candidate; the dereference relies on
  // this parse succeeding.
  auto cand = ice::parseCandidate(line);
  double candParse = bestRate(200000, [&] { sink += ice::parseCandidate(line).ok(); });
  double candFormat = bestRate(200000, [&] { sink += ice::formatCandidate(*cand).size(); });

  std::printf("stun check encode (integrity + fingerprint): %.0f msg/s\n", encode);
  std::printf("stun check parse + integrity verify:         %.0f msg/s\n", parse);
  std::printf("candidate line parse:                        %.0f lines/s\n", candParse);
  std::printf("candidate line format:                       %.0f lines/s\n", candFormat);
  // Returns 1 only if no encode, parse or format ever contributed to sink.
  return sink == 0;
}

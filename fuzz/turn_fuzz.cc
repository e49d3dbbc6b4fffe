// TURN server input (responses, Data indications, ChannelData) into an allocation, and
// packets from peers and servers into the ICE logic.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "rtc/ice/ice_core.h"
#include "rtc/ice/turn_allocation.h"
#include "rtc/stun/integrity.h"

using namespace rtc;
using namespace rtc::ice;

namespace {

// kServer is both the TURN server and the relayed address it grants; kPeer is the only peer given
// a permission and a channel.
const TransportAddress kServer{asio::ip::make_address("203.0.113.20"), 3478};
const TransportAddress kPeer{asio::ip::make_address("198.51.100.20"), 6000};

// Discards everything the ICE core emits, so only a crash or an abort counts.
struct Sink : CoreOutput {
  void transmit(SocketId, const TransportAddress&, std::span<const uint8_t>) override {}
  void localCandidate(const Candidate&) override {}
  void gatheringDone() override {}
  void stateChanged(ConnectionState) override {}
  void selectedPairChanged(const SelectedPair&) override {}
  void data(std::span<const uint8_t>) override {}
};

// An allocation the scripted server has granted, with a permission and a channel.
TurnAllocation allocated(TimePoint now) {
  // These credentials match the ones given to longTermKey, so the signed responses below verify.
  TurnAllocation a("user", "password");
  auto key = stun::longTermKey("user", "realm", "password");
  // Builds a response with the request's method and transaction id and lets fill add attributes.
  // It encodes the response signed with the long-term key or unsigned, parses it back, and hands
  // it to onResponse at now. A response that fails to parse is dropped.
  auto answer = [&](const TurnRequest& r, stun::MessageClass cls, bool sign, auto&& fill) {
    stun::Message m(r.message.method, cls, r.message.transactionId);
    fill(m);
    auto raw = m.encode(sign ? std::span<const uint8_t>(key) : std::span<const uint8_t>(), true);
    auto parsed = stun::parse(raw);
    if (parsed.ok()) a.onResponse(r, *parsed, raw, now);
  };
  a.start();
  // The first request gets an unsigned 401 with realm and nonce.
  answer(a.takeRequests()[0], stun::MessageClass::kError, false, [](stun::Message& m) {
    m.addErrorCode(401, "Unauthorized");
    m.addString(stun::attr::kRealm, "realm");
    m.addString(stun::attr::kNonce, "nonce");
  });
  // The next request gets a signed success that carries kServer as the relayed address.
  answer(a.takeRequests()[0], stun::MessageClass::kSuccess, true,
         [](stun::Message& m) { m.addXorAddress(stun::attr::kXorRelayedAddress, kServer); });
  a.requestPermission(kPeer.ip);
  a.requestChannel(kPeer);
  // Each permission and channel request gets an empty signed success.
  for (auto& r : a.takeRequests()) answer(r, stun::MessageClass::kSuccess, true, [](auto&) {});
  // Events from setup are discarded, so the fuzz input starts from an empty queue.
  a.takeEvents();
  return a;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::span<const uint8_t> in(data, size);
  TimePoint now = TimePoint{} + std::chrono::hours(1);

  // As server input to a granted allocation: relayed data or the answer to a refresh.
  TurnAllocation a = allocated(now);
  // The input is treated as a datagram from the server, and any payload it delivers must fit in
  // 65535 bytes.
  a.unwrap(in, [](const TransportAddress&, std::span<const uint8_t> d) {
    if (d.size() > 65535) std::abort();
  });
  // Ticking an hour later lets due refreshes be queued, and takeRequests collects them.
  a.tick(now + std::chrono::hours(1));
  auto refreshes = a.takeRequests();
  // A parsed input takes the first refresh's transaction id and is re-encoded unsigned. It then
  // matches that request, so its contents reach onResponse.
  if (auto m = stun::parse(in); m.ok() && !refreshes.empty()) {
    auto forged = *m;
    forged.transactionId = refreshes[0].message.transactionId;
    auto raw = forged.encode();
    if (auto p = stun::parse(raw); p.ok()) a.onResponse(refreshes[0], *p, raw, now);
  }

  // As packets reaching the ICE logic from a peer and from a TURN server.
  Sink sink;
  CoreConfig config;
  config.ufrag = "ufrag";
  config.password = "password-password-1234";
  config.tieBreaker = 42;
  IceCore core(config, sink);
  core.addUdpSocket(1, {asio::ip::make_address("198.51.100.10"), 5000}, false, now);
  core.expectServer(1);
  core.startGathering(now);
  // The TURN server shares socket 1 over UDP and uses the same user and password as the
  // allocation.
  core.addTurnServer(1, TurnTransport::kUdp, 1, kServer, "user", "password", now);
  core.setRemoteCredentials("peer", "peer-password-123456789", now);
  Candidate remote;
  remote.foundation = "1";
  remote.address = "198.51.100.20";
  remote.port = 6000;
  remote.priority = 100;
  // The remote candidate sits at kPeer's address and port, so input received from kPeer matches a
  // known candidate.
  core.addRemoteCandidate(remote, kPeer.ip, now);
  // The same bytes arrive once as if from the peer and once as if from the server.
  core.receive(1, kPeer, in, now);
  core.receive(1, kServer, in, now);
  // A tick one second later runs the timers after the input.
  core.tick(now + std::chrono::seconds(1));
  (void)core.send(in, now);
  return 0;
}

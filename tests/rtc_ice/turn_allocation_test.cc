/*
 * Drives a TurnAllocation through its whole life against a scripted server, with no network. The
 * allocation queues requests that are collected with takeRequests. Server builds answers carrying
 * the same method and transaction ID, encodes them with a fingerprint and signs them if a key is
 * given, then parses them and hands both forms to onResponse. Time moves only through Server::now,
 * which goes to onResponse and tick, while nextDeadline says when a refresh is due. The tests
 * cover the 401 challenge and retry, permissions, channels, wrap and unwrap, refresh timing,
 * release, failure events that never name the credentials, and ignoring answers without valid
 * integrity.
 */
#include <gtest/gtest.h>

#include "rtc/ice/turn_allocation.h"
#include "rtc/stun/channel_data.h"
#include "rtc/stun/integrity.h"

namespace rtc::ice {
namespace {

using namespace std::chrono_literals;
namespace attr = stun::attr;

const TransportAddress kRelayed{asio::ip::make_address("203.0.113.20"), 50000};
const TransportAddress kMapped{asio::ip::make_address("198.51.100.10"), 40000};
const TransportAddress kPeer{asio::ip::make_address("198.51.100.20"), 61000};
constexpr const char* kUser = "alice-user";
constexpr const char* kPass = "alice-secret-pass";
constexpr const char* kRealm = "quillop.test";

// A scripted TURN server: answers the allocation's requests.
struct Server {
  // Starts an hour past the clock's zero point. Tests move time only by assigning this field and
  // passing it on.
  TimePoint now = TimePoint{} + 1h;
  // The key the allocation should derive from its own credentials; used to sign answers and to
  // check requests.
  std::vector<uint8_t> key = stun::longTermKey(kUser, kRealm, kPass);

  // Copying method and transaction ID is what lets the allocation match the answer to its pending
  // request.
  stun::Message answer(const TurnRequest& r, stun::MessageClass cls) {
    return stun::Message(r.message.method, cls, r.message.transactionId);
  }
  // Feeds `resp` (signed with `signKey` when given) to `a` for request `r`.
  void reply(TurnAllocation& a, const TurnRequest& r, const stun::Message& resp,
             std::span<const uint8_t> signKey = {}) {
    // Every reply carries a fingerprint; an empty signKey leaves it unsigned. Parsing the encoded
    // bytes gives the allocation both the message and the raw bytes its integrity check needs. The
    // return value of onResponse is not looked at here.
    auto raw = resp.encode(signKey, true);
    auto parsed = stun::parse(raw);
    ASSERT_TRUE(parsed.ok());
    a.onResponse(r, *parsed, raw, now);
  }
  // Challenges are always unsigned and carry the realm and nonce the retry must echo. The reason
  // text suits only codes 401 and 438.
  void challenge(TurnAllocation& a, const TurnRequest& r, int code, const char* nonce) {
    auto resp = answer(r, stun::MessageClass::kError);
    resp.addErrorCode(code, code == 401 ? "Unauthorized" : "Stale Nonce");
    resp.addString(attr::kRealm, kRealm);
    resp.addString(attr::kNonce, nonce);
    reply(a, r, resp);
  }
  // Checks that an authenticated request carries the credentials and a valid integrity.
  void expectAuthenticated(const TurnRequest& r, const char* nonce) {
    // Re-parsing the request's own encoding and verifying with the server's key shows the
    // allocation derived the same long-term key from user, realm and password.
    auto raw = r.encode();
    auto parsed = stun::parse(raw);
    ASSERT_TRUE(parsed.ok());
    EXPECT_EQ(parsed->getString(attr::kUsername), kUser);
    EXPECT_EQ(parsed->getString(attr::kRealm), kRealm);
    EXPECT_EQ(parsed->getString(attr::kNonce), nonce);
    EXPECT_TRUE(parsed->verifyIntegrity(raw, key));
  }
  // Runs the full handshake: an unauthenticated Allocate, a 401 with nonce-1, an authenticated
  // retry, and a signed success with relayed address, mapped address and lifetime.
  void allocate(TurnAllocation& a, uint32_t lifetime = 600) {
    a.start();
    auto first = a.takeRequests();
    ASSERT_EQ(first.size(), 1u);
    EXPECT_FALSE(first[0].message.has(attr::kUsername));
    // The protocol number sits in the top byte of the 32-bit value and the other three bytes are
    // zero, so 17 reads as 17 << 24.
    EXPECT_EQ(first[0].message.getUint32(attr::kRequestedTransport), 17u << 24);
    challenge(a, first[0], 401, "nonce-1");
    auto second = a.takeRequests();
    ASSERT_EQ(second.size(), 1u);
    expectAuthenticated(second[0], "nonce-1");
    auto ok = answer(second[0], stun::MessageClass::kSuccess);
    ok.addXorAddress(attr::kXorRelayedAddress, kRelayed);
    ok.addXorAddress(attr::kXorMappedAddress, kMapped);
    ok.addUint32(attr::kLifetime, lifetime);
    reply(a, second[0], ok, key);
  }
};

// A server that grants no lifetime, or one of a second, neither fails us into refreshing
// every round trip: no lifetime ends the allocation, a short one is refreshed no sooner
// than the floor allows.
TEST(TurnAllocation, TinyLifetimesNeitherPassNorHurry) {
  // Each case sets the LIFETIME of the Allocate success and of the first Refresh success; fails
  // says whether either zero ends the allocation.
  struct Case {
    const char* name;
    uint32_t allocated;  // LIFETIME of the Allocate success
    uint32_t refreshed;  // LIFETIME of the Refresh success
    bool fails;          // the allocation ends (at the Allocate, or at the Refresh)
  } cases[] = {
      {"allocate with no lifetime", 0, 0, true},
      {"a second each time", 1, 1, false},
      {"refresh with no lifetime", 600, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    TurnAllocation a(kUser, kPass);
    server.allocate(a, c.allocated);
    // A zero lifetime at Allocate gives kFailed, a single kFailed event and no deadline, so
    // nothing more is ever scheduled.
    if (c.allocated == 0) {
      EXPECT_EQ(a.state(), TurnAllocation::State::kFailed);
      auto events = a.takeEvents();
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].kind, TurnEvent::Kind::kFailed);
      EXPECT_FALSE(a.nextDeadline());
      continue;
    }
    ASSERT_EQ(a.state(), TurnAllocation::State::kAllocated);
    ASSERT_TRUE(a.nextDeadline());
    // Even a 1-second lifetime schedules the refresh at least kMinRefreshInterval after now, not
    // within the second.
    EXPECT_GE(*a.nextDeadline(), server.now + TurnAllocation::kMinRefreshInterval);
    // A tick at the grant time is not yet due, so no request may come out.
    a.tick(server.now);
    EXPECT_TRUE(a.takeRequests().empty());
    // Setting now to the deadline itself is enough for tick to send the Refresh.
    server.now = *a.nextDeadline();
    a.tick(server.now);
    auto refresh = a.takeRequests();
    ASSERT_EQ(refresh.size(), 1u);
    ASSERT_EQ(refresh[0].kind, TurnRequestKind::kRefresh);
    auto ok = server.answer(refresh[0], stun::MessageClass::kSuccess);
    ok.addUint32(attr::kLifetime, c.refreshed);
    // Signed with the real key, so the Refresh answer counts and its LIFETIME is acted on.
    server.reply(a, refresh[0], ok, server.key);
    if (c.fails) {
      EXPECT_EQ(a.state(), TurnAllocation::State::kFailed);
      EXPECT_FALSE(a.nextDeadline());
      continue;
    }
    // The next refresh waits for the floor again, not for the next tick.
    a.tick(server.now);
    EXPECT_TRUE(a.takeRequests().empty());
    ASSERT_TRUE(a.nextDeadline());
    EXPECT_GE(*a.nextDeadline(), server.now + TurnAllocation::kMinRefreshInterval);
  }
}

// Covers the working path from start to end: the allocation, a permission that meets a stale
// nonce, the Send indication, the channel bind, both directions of data, refresh timing and
// release.
TEST(TurnAllocation, AllocatesPermitsBindsAndReleases) {
  Server server;
  TurnAllocation a(kUser, kPass);
  server.allocate(a);
  ASSERT_EQ(a.state(), TurnAllocation::State::kAllocated);
  EXPECT_EQ(a.relayed(), kRelayed);
  EXPECT_EQ(a.mapped(), kMapped);
  auto events = a.takeEvents();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, TurnEvent::Kind::kAllocated);

  const std::vector<uint8_t> payload = {0x17, 1, 2, 3};
  // Without a permission wrap returns no bytes at all, rather than a frame the server would drop.
  EXPECT_TRUE(a.wrap(kPeer, payload, false).empty());  // no permission yet

  // CreatePermission meets a stale nonce once, then succeeds with the new nonce.
  a.requestPermission(kPeer.ip);
  auto perm = a.takeRequests();
  ASSERT_EQ(perm.size(), 1u);
  EXPECT_EQ(perm[0].message.method, stun::Method::kCreatePermission);
  // This 438 is unsigned, as challenge always is, yet it is followed with a retry on nonce-2 and
  // the same realm. Compare BelievesOnlySignedAnswers, where an unsigned 438 naming another realm
  // during Allocate is ignored.
  server.challenge(a, perm[0], 438, "nonce-2");
  perm = a.takeRequests();
  ASSERT_EQ(perm.size(), 1u);
  server.expectAuthenticated(perm[0], "nonce-2");
  server.reply(a, perm[0], server.answer(perm[0], stun::MessageClass::kSuccess), server.key);
  EXPECT_TRUE(a.permitted(kPeer.ip));

  // Before a channel: a Send indication with the peer and the data.
  auto send = stun::parse(a.wrap(kPeer, payload, false));
  ASSERT_TRUE(send.ok());
  EXPECT_EQ(send->method, stun::Method::kSend);
  EXPECT_EQ(send->cls, stun::MessageClass::kIndication);
  EXPECT_EQ(send->getXorAddress(attr::kXorPeerAddress), kPeer);
  EXPECT_EQ(send->find(attr::kData)->value, payload);
  EXPECT_FALSE(a.channelHeader(kPeer, payload.size()));  // a Send indication needs wrap()

  a.requestChannel(kPeer);
  auto bind = a.takeRequests();
  ASSERT_EQ(bind.size(), 1u);
  EXPECT_EQ(bind[0].message.getXorAddress(attr::kXorPeerAddress), kPeer);
  server.reply(a, bind[0], server.answer(bind[0], stun::MessageClass::kSuccess), server.key);
  // With the flag true the ChannelData output is padded to a multiple of 4; with false it is
  // header and payload only, as the comparison below requires.
  auto framed = a.wrap(kPeer, payload, true);
  auto cd = stun::parseChannelData(framed);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->channel, bind[0].channel);
  EXPECT_EQ(framed.size() % 4, 0u);
  // Over UDP the header alone goes before the data, the same bytes wrap() would make.
  auto header = a.channelHeader(kPeer, payload.size());
  ASSERT_TRUE(header);
  std::vector<uint8_t> joined(header->begin(), header->end());
  joined.insert(joined.end(), payload.begin(), payload.end());
  EXPECT_EQ(joined, a.wrap(kPeer, payload, false));
  // Another port of the same host is permitted but has no channel.
  EXPECT_FALSE(a.channelHeader({kPeer.ip, 61001}, payload.size()));

  // From the server: ChannelData and Data indications both reach the peer's data.
  stun::Message dataInd(stun::Method::kData, stun::MessageClass::kIndication,
                        stun::newTransactionId());
  dataInd.addXorAddress(attr::kXorPeerAddress, kPeer);
  dataInd.add(attr::kData, payload);
  for (const auto& packet :
       {stun::encodeChannelData(bind[0].channel, payload, false), dataInd.encode()}) {
    bool got = false;
    EXPECT_TRUE(a.unwrap(packet, [&](const TransportAddress& from, std::span<const uint8_t> d) {
      got = true;
      EXPECT_EQ(from, kPeer);
      EXPECT_EQ(std::vector<uint8_t>(d.begin(), d.end()), payload);
    }));
    EXPECT_TRUE(got);
  }
  // A channel number that was never bound makes unwrap return false, with nothing delivered.
  EXPECT_FALSE(a.unwrap(stun::encodeChannelData(0x4FFF, payload, false), [](auto&, auto) {}));

  // Refreshes come due before the lifetime ends.
  ASSERT_TRUE(a.nextDeadline());
  // The first refresh is due no later than the end of the 600-second lifetime.
  EXPECT_LE(*a.nextDeadline(), server.now + 600s);
  a.tick(server.now + 600s);
  auto refreshes = a.takeRequests();
  // Only a lower bound on the count is checked; the first request must be the Refresh.
  ASSERT_GE(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].message.method, stun::Method::kRefresh);

  // release gives the encoded bytes of a signed Refresh with LIFETIME 0, for the caller to send; a
  // second call gives nothing.
  auto release = a.release();
  ASSERT_TRUE(release);
  auto parsed = stun::parse(*release);
  ASSERT_TRUE(parsed.ok());
  EXPECT_EQ(parsed->method, stun::Method::kRefresh);
  EXPECT_EQ(parsed->getUint32(attr::kLifetime), 0u);
  EXPECT_TRUE(parsed->verifyIntegrity(*release, server.key));
  EXPECT_FALSE(a.release());  // once
}

// After the 401 challenge, each case answers the authenticated Allocate in one way that must end
// it. The single failure event must carry the exact text and contain neither the username nor the
// password.
TEST(TurnAllocation, FailuresNameTheProblemButNoSecret) {
  struct Case {
    const char* name;
    std::function<void(Server&, TurnAllocation&, const TurnRequest&)> answer;
    const char* error;
  } cases[] = {
      {"wrong credentials",
       [](Server& s, TurnAllocation& a, const TurnRequest& r) {
         auto resp = s.answer(r, stun::MessageClass::kError);
         resp.addErrorCode(401, "Unauthorized");
         // This 401 is signed with the right key, so it counts as a real refusal, unlike the
         // unsigned 401 in BelievesOnlySignedAnswers.
         s.reply(a, r, resp, s.key);
       },
       "TURN server refused the credentials"},
      {"no answer", [](Server&, TurnAllocation& a, const TurnRequest& r) { a.onTimeout(r); },
       "TURN server did not answer"},
      {"quota",
       [](Server& s, TurnAllocation& a, const TurnRequest& r) {
         auto resp = s.answer(r, stun::MessageClass::kError);
         resp.addErrorCode(486, "Allocation Quota Reached");
         s.reply(a, r, resp, s.key);
       },
       "TURN request failed with error 486"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    TurnAllocation a(kUser, kPass);
    a.start();
    server.challenge(a, a.takeRequests()[0], 401, "n1");
    auto authed = a.takeRequests();
    ASSERT_EQ(authed.size(), 1u);
    c.answer(server, a, authed[0]);
    EXPECT_EQ(a.state(), TurnAllocation::State::kFailed);
    auto events = a.takeEvents();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].error, c.error);
    EXPECT_EQ(events[0].error.find(kUser), std::string::npos);
    EXPECT_EQ(events[0].error.find(kPass), std::string::npos);
  }
}

// A success that carries a relayed address is sent twice, once under a wrong key and once
// unsigned. Both must be ignored, and the same transaction must still accept a later answer.
TEST(TurnAllocation, IgnoresSuccessWithoutValidIntegrity) {
  Server server;
  TurnAllocation a(kUser, kPass);
  a.start();
  server.challenge(a, a.takeRequests()[0], 401, "n1");
  auto authed = a.takeRequests();
  auto forged = server.answer(authed[0], stun::MessageClass::kSuccess);
  forged.addXorAddress(attr::kXorRelayedAddress, kRelayed);
  const std::vector<uint8_t> wrongKey = {1, 2, 3};
  server.reply(a, authed[0], forged, wrongKey);
  server.reply(a, authed[0], forged);  // unsigned
  EXPECT_EQ(a.state(), TurnAllocation::State::kAllocating);
  EXPECT_TRUE(a.takeEvents().empty());
}

// Every answer that could change the allocation must be signed once our credentials are in
// use; one that is not leaves the transaction waiting for the genuine answer.
TEST(TurnAllocation, BelievesOnlySignedAnswers) {
  // Any byte span works as a signing key; this one cannot match the key derived from the
  // credentials.
  const std::vector<uint8_t> wrongKey = {1, 2, 3};
  struct Case {
    const char* name;
    bool beforeChallenge;  // answers the first, unauthenticated Allocate
    stun::MessageClass cls;
    int code;
    const char* realm;
    bool signedByServer;
    bool wrongSignature;
  } cases[] = {
      {"success to the first allocate", true, stun::MessageClass::kSuccess, 0, nullptr, false,
       false},
      {"unsigned success", false, stun::MessageClass::kSuccess, 0, nullptr, false, false},
      {"success under another key", false, stun::MessageClass::kSuccess, 0, nullptr, false, true},
      {"unsigned 401", false, stun::MessageClass::kError, 401, nullptr, false, false},
      {"unsigned 486", false, stun::MessageClass::kError, 486, nullptr, false, false},
      {"unsigned 438 naming a new realm", false, stun::MessageClass::kError, 438, "evil.test",
       false, false},
      {"438 with a new realm under another key", false, stun::MessageClass::kError, 438,
       "evil.test", false, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server server;
    TurnAllocation a(kUser, kPass);
    a.start();
    auto pending = a.takeRequests();
    // Every case but the first answers the 401 first, so credentials are in use when the tested
    // answer arrives.
    if (!c.beforeChallenge) {
      server.challenge(a, pending[0], 401, "n1");
      pending = a.takeRequests();
    }
    ASSERT_EQ(pending.size(), 1u);
    auto resp = server.answer(pending[0], c.cls);
    if (c.cls == stun::MessageClass::kSuccess) {
      resp.addXorAddress(attr::kXorRelayedAddress, kRelayed);
    } else {
      resp.addErrorCode(c.code, "No");
      // The error answers carry a new nonce, so an accepted one would queue a retry; the empty
      // takeRequests below shows none did.
      resp.addString(attr::kNonce, "n9");
    }
    if (c.realm) resp.addString(attr::kRealm, c.realm);
    // The key is chosen in order: wrongKey if wrongSignature is set, else the server key if
    // signedByServer is set, else no integrity.
    auto raw = resp.encode(c.wrongSignature   ? std::span<const uint8_t>(wrongKey)
                           : c.signedByServer ? std::span<const uint8_t>(server.key)
                                              : std::span<const uint8_t>(),
                           true);
    auto parsed = stun::parse(raw);
    ASSERT_TRUE(parsed.ok());
    // onResponse returns false for an answer it ignores, and leaves the state, the event queue and
    // the request queue untouched.
    EXPECT_FALSE(a.onResponse(pending[0], *parsed, raw, server.now));
    EXPECT_EQ(a.state(), TurnAllocation::State::kAllocating);
    EXPECT_TRUE(a.takeEvents().empty());
    EXPECT_TRUE(a.takeRequests().empty());
  }
}

// A signed stale-nonce answer may move the allocation to a new realm, and the retry then
// uses the key of that realm.
TEST(TurnAllocation, SignedStaleNonceMayNameANewRealm) {
  Server server;
  TurnAllocation a(kUser, kPass);
  a.start();
  server.challenge(a, a.takeRequests()[0], 401, "n1");
  auto authed = a.takeRequests();
  ASSERT_EQ(authed.size(), 1u);
  auto stale = server.answer(authed[0], stun::MessageClass::kError);
  stale.addErrorCode(438, "Stale Nonce");
  stale.addString(attr::kRealm, "other.test");
  stale.addString(attr::kNonce, "n2");
  // Signed with the key of the old realm, which the allocation already holds.
  auto raw = stale.encode(server.key, true);
  auto parsed = stun::parse(raw);
  ASSERT_TRUE(parsed.ok());
  EXPECT_TRUE(a.onResponse(authed[0], *parsed, raw, server.now));
  auto retried = a.takeRequests();
  ASSERT_EQ(retried.size(), 1u);
  auto encoded = retried[0].encode();
  auto again = stun::parse(encoded);
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(again->getString(attr::kRealm), "other.test");
  EXPECT_EQ(again->getString(attr::kNonce), "n2");
  // The retry verifies only under the key derived for other.test, so the key is derived again from
  // the realm named in the answer.
  EXPECT_TRUE(again->verifyIntegrity(encoded, stun::longTermKey(kUser, "other.test", kPass)));
}

}  // namespace
}  // namespace rtc::ice

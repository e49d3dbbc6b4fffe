/*
 * Runs the client side of one TURN allocation as a state machine with no I/O. Public calls,
 * responses and time-outs queue TurnRequest objects in requests_ and TurnEvent objects in events_,
 * which the owner drains through takeRequests and takeEvents. start() queues an unsigned Allocate;
 * the server's 401 supplies a realm and nonce, the long-term key is derived from them, and retry()
 * queues the same kind of request again, signed. Once allocated, tick() queues refreshes for the
 * allocation, its permissions and its channels when they fall due, and nextDeadline() tells the
 * owner when tick is next needed. wrap and unwrap carry peer data in Send or Data indications or
 * in ChannelData, and the state moves from kIdle through kAllocating to kAllocated, ending in
 * kFailed or kClosed.
 */
#include "rtc/ice/turn_allocation.h"

#include <algorithm>

#include "rtc/stun/channel_data.h"
#include "rtc/stun/integrity.h"

namespace rtc::ice {

namespace {
// The count includes the retry after the 401 challenge, so past this limit a 438 is treated like
// any other error.
constexpr int kMaxStaleRetries = 3;
}  // namespace

// Each request gets a fresh transaction ID; the caller adds the attributes and the credentials.
TurnRequest TurnAllocation::make(TurnRequestKind kind, stun::Method method) {
  TurnRequest r;
  r.kind = kind;
  r.message = stun::Message(method, stun::MessageClass::kRequest, stun::newTransactionId());
  return r;
}

void TurnAllocation::start() {
  // A second start, or a start after failure or release, does nothing.
  if (state_ != State::kIdle) return;
  state_ = State::kAllocating;
  queueAllocate();
}

// Adds the long-term credential attributes once the server has named its realm.
static void authenticate(TurnRequest& r, const std::string& username, const std::string& realm,
                         const std::string& nonce, const std::vector<uint8_t>& key) {
  // Before the challenge realm_ is empty, so the request goes unsigned with an empty key, which
  // onResponse takes as the first, unauthenticated request.
  if (realm.empty()) return;
  r.message.addString(stun::attr::kUsername, username);
  r.message.addString(stun::attr::kRealm, realm);
  r.message.addString(stun::attr::kNonce, nonce);
  r.key = key;
}

void TurnAllocation::queueAllocate() {
  auto r = make(TurnRequestKind::kAllocate, stun::Method::kAllocate);
  // REQUESTED-TRANSPORT holds the protocol number in its top byte, followed by three reserved zero
  // bytes, hence the shift by 24.
  r.message.addUint32(stun::attr::kRequestedTransport, uint32_t{stun::kTransportUdp} << 24);
  r.message.addUint32(stun::attr::kLifetime, kRequestedLifetime);
  authenticate(r, username_, realm_, nonce_, key_);
  requests_.push_back(std::move(r));
}

void TurnAllocation::queueRefresh(uint32_t lifetime) {
  auto r = make(TurnRequestKind::kRefresh, stun::Method::kRefresh);
  r.lifetime = lifetime;
  r.message.addUint32(stun::attr::kLifetime, lifetime);
  authenticate(r, username_, realm_, nonce_, key_);
  // tick() skips the allocation refresh while this flag is set; only a successful refresh clears
  // it.
  refreshPending_ = true;
  requests_.push_back(std::move(r));
}

void TurnAllocation::queuePermission(const asio::ip::address& peer) {
  auto r = make(TurnRequestKind::kPermission, stun::Method::kCreatePermission);
  r.peerIp = peer;
  // Permissions cover an IP address only, so the port is 0.
  r.message.addXorAddress(stun::attr::kXorPeerAddress, TransportAddress{peer, 0});
  authenticate(r, username_, realm_, nonce_, key_);
  // operator[] creates the entry for a new peer; refreshing an existing permission goes through
  // the same path.
  permissions_[peer].pending = true;
  requests_.push_back(std::move(r));
}

void TurnAllocation::queueChannelBind(const TransportAddress& peer, uint16_t number) {
  auto r = make(TurnRequestKind::kChannelBind, stun::Method::kChannelBind);
  r.peer = peer;
  r.channel = number;
  // CHANNEL-NUMBER takes the high 16 bits, followed by 16 reserved zero bits.
  r.message.addUint32(stun::attr::kChannelNumber, uint32_t{number} << 16);
  r.message.addXorAddress(stun::attr::kXorPeerAddress, peer);
  authenticate(r, username_, realm_, nonce_, key_);
  channels_[peer].pending = true;
  requests_.push_back(std::move(r));
}

// Queues a new request of the same kind, with a new transaction ID and the current realm, nonce
// and key. The incremented count is written onto the last queued request, which relies on each
// queue call pushing exactly one.
void TurnAllocation::retry(const TurnRequest& request) {
  int retries = request.staleRetries + 1;
  switch (request.kind) {
    case TurnRequestKind::kAllocate:
      queueAllocate();
      break;
    case TurnRequestKind::kRefresh:
      queueRefresh(request.lifetime);
      break;
    case TurnRequestKind::kPermission:
      queuePermission(request.peerIp);
      break;
    case TurnRequestKind::kChannelBind:
      queueChannelBind(request.peer, request.channel);
      break;
  }
  requests_.back().staleRetries = retries;
}

void TurnAllocation::fail(std::string error) {
  // Only the first failure is reported; any later ones, and those after release, are dropped.
  if (state_ == State::kFailed || state_ == State::kClosed) return;
  state_ = State::kFailed;
  TurnEvent e;
  e.kind = TurnEvent::Kind::kFailed;
  e.error = std::move(error);
  events_.push_back(std::move(e));
}

// A failed Allocate or Refresh ends the whole allocation. A permission failure is reported once,
// and only for a peer whose permission was never installed. A failed ChannelBind forgets the
// channel.
void TurnAllocation::onFailure(const TurnRequest& request, std::string error) {
  switch (request.kind) {
    case TurnRequestKind::kAllocate:
    case TurnRequestKind::kRefresh:
      fail(std::move(error));
      break;
    case TurnRequestKind::kPermission: {
      auto& p = permissions_[request.peerIp];
      p.pending = false;
      if (!p.installed && !p.failed) {
        p.failed = true;
        TurnEvent e;
        e.kind = TurnEvent::Kind::kPermissionFailed;
        e.peerIp = request.peerIp;
        events_.push_back(std::move(e));
      }
      break;
    }
    case TurnRequestKind::kChannelBind:
      // Data keeps flowing in Send indications.
      channels_.erase(request.peer);
      break;
  }
}

bool TurnAllocation::onResponse(const TurnRequest& request, const stun::Message& response,
                                std::span<const uint8_t> raw, TimePoint now) {
  // Answers that arrive after failure or release are accepted and ignored, so their transactions
  // end.
  if (state_ != State::kAllocating && state_ != State::kAllocated) return true;
  // Once the request carries our credentials, only a signed answer may change anything: an
  // on-path forger could otherwise hand out a relayed address or a realm of its own.
  const bool authenticated = !request.key.empty() && response.verifyIntegrity(raw, request.key);
  if (response.cls == stun::MessageClass::kError) {
    auto err = response.getErrorCode();
    int code = err ? err->code : 0;
    // The request was unsigned, so only a 401 challenge can move things on; any other error fails
    // the request.
    if (request.key.empty()) {
      if (code != 401) {
        onFailure(request, "TURN request failed with error " + std::to_string(code));
        return true;
      }
      // The challenge: the server names its realm and a nonce.
      auto realm = response.getString(stun::attr::kRealm);
      auto nonce = response.getString(stun::attr::kNonce);
      // An empty realm is refused because authenticate() reads it as "no credentials", and the
      // retry would go out unsigned again.
      if (!realm || !nonce || realm->empty()) {
        onFailure(request, "TURN server sent an unusable challenge");
        return true;
      }
      realm_ = *realm;
      nonce_ = *nonce;
      key_ = stun::longTermKey(username_, realm_, password_);
      retry(request);
      return true;
    }
    // Example: the first Allocate carries 0 and its retry after the 401 carries 1, so 438 retries
    // move the count from 1 to 2 and from 2 to 3; a third 438 falls through.
    if (code == 438 && request.staleRetries < kMaxStaleRetries) {
      // Servers send a stale nonce unsigned; believing one costs only a retry with our own
      // key. A new realm changes the key, so that needs a signed answer.
      auto realm = response.getString(stun::attr::kRealm);
      const bool newRealm = realm && *realm != realm_;
      // Returning false keeps the transaction waiting instead of rekeying on an unsigned answer.
      if (newRealm && !authenticated) return false;
      if (auto nonce = response.getString(stun::attr::kNonce)) nonce_ = *nonce;
      if (newRealm) {
        realm_ = *realm;
        key_ = stun::longTermKey(username_, realm_, password_);
      }
      retry(request);
      return true;
    }
    // From here on the request was signed, so an unsigned error answer is not believed.
    if (!authenticated) return false;
    // A signed 401 to a signed request means the credentials themselves were refused; retrying
    // would only repeat it.
    if (code == 401) {
      onFailure(request, "TURN server refused the credentials");
      return true;
    }
    onFailure(request, "TURN request failed with error " + std::to_string(code));
    return true;
  }
  // Any other message class is ignored but still ends the transaction.
  if (response.cls != stun::MessageClass::kSuccess) return true;
  // We always hold credentials, so a success to the unauthenticated first request is forged
  // or from a server we cannot trust.
  if (!authenticated) return false;
  onSuccess(request, response, now);
  return true;
}

void TurnAllocation::onSuccess(const TurnRequest& request, const stun::Message& response,
                               TimePoint now) {
  switch (request.kind) {
    case TurnRequestKind::kAllocate: {
      // A duplicate success that arrives after the allocation exists is ignored.
      if (state_ != State::kAllocating) return;
      auto relayed = response.getXorAddress(stun::attr::kXorRelayedAddress);
      if (!relayed) {
        fail("TURN allocation has no relayed address");
        return;
      }
      // Without LIFETIME, the requested 600 seconds are assumed.
      uint32_t lifetime = response.getUint32(stun::attr::kLifetime).value_or(kRequestedLifetime);
      if (lifetime == 0) {
        fail("TURN allocation has no lifetime");
        return;
      }
      relayed_ = *relayed;
      // XOR-MAPPED-ADDRESS is optional; mapped_ stays nullopt when it is absent.
      mapped_ = response.getXorAddress(stun::attr::kXorMappedAddress);
      scheduleRefresh(lifetime, now);
      // relayed_ and refreshAt_ are set before the state and event, so an owner handling
      // kAllocated finds them filled in.
      state_ = State::kAllocated;
      TurnEvent e;
      e.kind = TurnEvent::Kind::kAllocated;
      events_.push_back(std::move(e));
      break;
    }
    case TurnRequestKind::kRefresh: {
      refreshPending_ = false;
      uint32_t lifetime = response.getUint32(stun::attr::kLifetime).value_or(kRequestedLifetime);
      if (lifetime == 0) {
        // Only our release asks for none, and that one is not answered here: the server
        // has ended the allocation.
        fail("TURN allocation has no lifetime");
        return;
      }
      scheduleRefresh(lifetime, now);
      break;
    }
    case TurnRequestKind::kPermission: {
      auto& p = permissions_[request.peerIp];
      // Only the first install raises kPermissionReady; a successful refresh is silent and also
      // clears an earlier failure.
      bool first = !p.installed;
      p.installed = true;
      p.pending = false;
      p.failed = false;
      p.refreshAt = now + kPermissionRefresh;
      if (first) {
        TurnEvent e;
        e.kind = TurnEvent::Kind::kPermissionReady;
        e.peerIp = request.peerIp;
        events_.push_back(std::move(e));
      }
      break;
    }
    case TurnRequestKind::kChannelBind: {
      auto& c = channels_[request.peer];
      bool first = !c.bound;
      c.bound = true;
      c.pending = false;
      c.refreshAt = now + kChannelRefresh;
      if (first) {
        TurnEvent e;
        e.kind = TurnEvent::Kind::kChannelBound;
        e.peer = request.peer;
        events_.push_back(std::move(e));
      }
      break;
    }
  }
}

// Refreshes a margin before expiry, the margin being the smaller of 60 s and half the grant.
// Example: 600 s gives now+540 s, 30 s gives now+15 s, and 4 s gives 2 s, which is raised to the 5
// s floor.
void TurnAllocation::scheduleRefresh(uint32_t lifetime, TimePoint now) {
  Duration granted = std::chrono::seconds(lifetime);
  Duration margin = std::min<Duration>(std::chrono::seconds(60), granted / 2);
  // However short the server makes it, refreshes never come closer than this.
  refreshAt_ = now + std::max(granted - margin, kMinRefreshInterval);
}

void TurnAllocation::onTimeout(const TurnRequest& request) {
  // Time-outs after failure or release are ignored; otherwise a lost Allocate or Refresh fails the
  // whole allocation.
  if (state_ != State::kAllocating && state_ != State::kAllocated) return;
  onFailure(request, "TURN server did not answer");
}

void TurnAllocation::tick(TimePoint now) {
  if (state_ != State::kAllocated) return;
  // Every refresh asks for kRequestedLifetime again, not the lifetime granted last time.
  if (!refreshPending_ && now >= refreshAt_) queueRefresh(kRequestedLifetime);
  for (auto& [ip, p] : permissions_) {
    // Entries already in flight are skipped. queuePermission only touches keys that exist here, so
    // the loop's iterators stay valid.
    if (p.installed && !p.pending && now >= p.refreshAt) queuePermission(ip);
  }
  for (auto& [peer, c] : channels_) {
    if (c.bound && !c.pending && now >= c.refreshAt) queueChannelBind(peer, c.number);
  }
}

// Returns the earliest refresh time among the allocation, installed permissions and bound channels
// that are not in flight; nullopt when not allocated or when nothing is scheduled.
std::optional<TimePoint> TurnAllocation::nextDeadline() const {
  if (state_ != State::kAllocated) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  if (!refreshPending_) consider(refreshAt_);
  for (const auto& [ip, p] : permissions_) {
    if (p.installed && !p.pending) consider(p.refreshAt);
  }
  for (const auto& [peer, c] : channels_) {
    if (c.bound && !c.pending) consider(c.refreshAt);
  }
  return next;
}

void TurnAllocation::requestPermission(const asio::ip::address& peer) {
  if (state_ != State::kAllocated) return;
  auto it = permissions_.find(peer);
  // Installed or in-flight permissions are not requested again; keeping them fresh is tick's job.
  if (it != permissions_.end() && (it->second.installed || it->second.pending)) return;
  // A peer whose permission failed before it was ever installed stays refused for the rest of this
  // allocation.
  if (it != permissions_.end() && it->second.failed) return;
  queuePermission(peer);
}

bool TurnAllocation::permitted(const asio::ip::address& peer) const {
  auto it = permissions_.find(peer);
  return it != permissions_.end() && it->second.installed;
}

void TurnAllocation::requestChannel(const TransportAddress& peer) {
  // A peer that already has an entry, bound or pending, keeps its number.
  if (state_ != State::kAllocated || channels_.count(peer)) return;
  // Numbers are handed out in order and never reused, even after a failed bind erases its entry;
  // past kMaxChannel no channel is bound.
  if (nextChannel_ > stun::kMaxChannel) return;
  uint16_t number = nextChannel_++;
  channels_[peer].number = number;
  queueChannelBind(peer, number);
}

std::vector<uint8_t> TurnAllocation::wrap(const TransportAddress& peer,
                                          std::span<const uint8_t> data,
                                          bool padChannelData) const {
  // A bound channel takes priority; while a bind is still pending, data goes as a Send indication
  // if the peer is permitted.
  if (auto it = channels_.find(peer); it != channels_.end() && it->second.bound) {
    return stun::encodeChannelData(it->second.number, data, padChannelData);
  }
  // With neither a channel nor a permission, the result is empty and there is nothing to send.
  if (!permitted(peer.ip)) return {};
  stun::Message m(stun::Method::kSend, stun::MessageClass::kIndication, stun::newTransactionId());
  m.addXorAddress(stun::attr::kXorPeerAddress, peer);
  m.add(stun::attr::kData, data);
  return m.encode();
}

std::optional<std::array<uint8_t, 4>> TurnAllocation::channelHeader(const TransportAddress& peer,
                                                                    size_t size) const {
  auto it = channels_.find(peer);
  // The ChannelData length field is 16 bits, so larger payloads cannot use this path.
  if (it == channels_.end() || !it->second.bound || size > UINT16_MAX) return std::nullopt;
  return stun::channelDataHeader(it->second.number, static_cast<uint16_t>(size));
}

bool TurnAllocation::unwrap(
    std::span<const uint8_t> packet,
    const std::function<void(const TransportAddress&, std::span<const uint8_t>)>& fn) const {
  if (stun::looksLikeChannelData(packet)) {
    auto cd = stun::parseChannelData(packet);
    if (!cd) return false;
    std::optional<TransportAddress> from;
    // Only bound entries are matched; data on a channel number that no bound entry holds is
    // rejected.
    for (const auto& [peer, c] : channels_) {
      if (c.bound && c.number == cd->channel) from = peer;
    }
    if (!from) return false;
    fn(*from, cd->data);
    return true;
  }
  auto m = stun::parse(packet);
  if (!m.ok() || m->method != stun::Method::kData || m->cls != stun::MessageClass::kIndication) {
    return false;
  }
  auto peer = m->getXorAddress(stun::attr::kXorPeerAddress);
  const stun::Attribute* data = m->find(stun::attr::kData);
  if (!peer || !data) return false;
  // Data indications are not checked against permissions_ here.
  fn(*peer, data->value);
  return true;
}

std::optional<std::vector<uint8_t>> TurnAllocation::release() {
  // The state becomes closed in every case, so later responses, time-outs and tick calls do
  // nothing.
  bool had = state_ == State::kAllocated;
  state_ = State::kClosed;
  if (!had) return std::nullopt;
  auto r = make(TurnRequestKind::kRefresh, stun::Method::kRefresh);
  // LIFETIME 0 asks the server to delete the allocation. The request is encoded here rather than
  // queued, and any answer to it meets the closed state.
  r.message.addUint32(stun::attr::kLifetime, 0);
  authenticate(r, username_, realm_, nonce_, key_);
  return r.encode();
}

}  // namespace rtc::ice

/*
 * Runs one ICE agent without doing any I/O itself: callers report sockets, server results, remote
 * candidates, received packets and the time, and it answers through CoreOutput calls such as
 * transmit, data and stateChanged. Sockets, STUN answers and TURN allocations become local
 * candidates in locals_, which makePair pairs with remotes_ into checklist_. Every outgoing STUN
 * request is a Transaction keyed by its ID with its own retransmission schedule. Most entry points
 * store now_, return once closed, and end in pump(), which runs checks, nomination, consent and
 * state evaluation; tick() retransmits or expires due transactions, and nextDeadline() says when
 * to call it again.
 */
#include "rtc/ice/ice_core.h"

#include <algorithm>

#include "base/big_endian.h"
#include "rtc/ice/priority.h"
#include "rtc/ice/remote_address.h"
#include "rtc/stun/channel_data.h"
#include "rtc/stun/integrity.h"

namespace rtc::ice {

namespace {

// A Send or Data indication around peer data: the STUN header, an IPv6 XOR-PEER-ADDRESS
// and the DATA attribute's header.
constexpr size_t kIndicationOverhead = 20 + 24 + 4;

// STUN messages begin with the two top bits clear, so a first byte of 0 to 3 marks STUN; anything
// else on a peer path is treated as application data.
bool isStunByte(std::span<const uint8_t> bytes) {
  return !bytes.empty() && bytes[0] <= 3;
}

// Gives an unspecified address of the same family, used where a related address should reveal
// nothing.
std::string unspecifiedFor(const TransportAddress& a) {
  return a.isV4() ? "0.0.0.0" : "::";
}

}  // namespace

// The RNG seed folds the 64-bit tie-breaker into 32 bits and sets the low bit so the seed is never
// zero; in this file the RNG is used only by jitter().
IceCore::IceCore(CoreConfig config, CoreOutput& out)
    : config_(std::move(config)),
      out_(out),
      controlling_(config_.role == Role::kControlling),
      rng_(static_cast<uint32_t>(config_.tieBreaker ^ (config_.tieBreaker >> 32)) | 1) {}

// ---- Gathering -------------------------------------------------------------------------

std::string IceCore::foundationFor(const std::string& key) {
  // Equal keys share one foundation, so candidates of the same type, base and server group
  // together; each new key gets the next count as text, so the third distinct key becomes "3".
  auto it = foundations_.find(key);
  if (it != foundations_.end()) return it->second;
  std::string f = std::to_string(foundations_.size() + 1);
  foundations_.emplace(key, f);
  return f;
}

// Appends a local candidate whose index is permanent and is what pairs, sockets and TURN entries
// store. announce decides whether it is reported to the peer, and pairable whether it is paired
// with every current remote now and with later remotes through pairRemote.
size_t IceCore::addLocal(Candidate candidate, const TransportAddress& address, SocketId socket,
                         std::optional<size_t> turn, uint16_t localPreference, bool pairable,
                         bool announce) {
  LocalCandidate l;
  l.candidate = std::move(candidate);
  l.address = address;
  l.socket = socket;
  l.turn = turn;
  l.localPreference = localPreference;
  l.pairable = pairable;
  locals_.push_back(std::move(l));
  size_t index = locals_.size() - 1;
  if (announce) out_.localCandidate(locals_[index].candidate);
  if (pairable) pairLocal(index);
  return index;
}

void IceCore::addUdpSocket(SocketId socket, const TransportAddress& local, bool wildcard,
                           TimePoint now) {
  now_ = now;
  if (closed_) return;
  Socket s;
  s.id = socket;
  s.local = local;
  s.wildcard = wildcard;
  sockets_.push_back(s);
  // A wildcard socket, or any policy other than kAll, gets no host candidate; the socket is still
  // registered so that packets and server answers arriving on it are handled.
  if (wildcard || config_.policy != TransportPolicy::kAll) return;
  size_t hosts = 0;
  for (const auto& l : locals_) hosts += l.candidate.type == CandidateType::kHost;
  // Each host candidate already present lowers the preference by 2: the first gets 65535, the
  // second 65533; the cap at 60000 keeps the value at or above 5535.
  auto pref = static_cast<uint16_t>(65535 - std::min<size_t>(hosts * 2, 60000));
  Candidate c;
  c.foundation = foundationFor("host|" + local.ip.to_string());
  c.priority = candidatePriority(CandidateType::kHost, pref);
  c.address = local.ip.to_string();
  c.port = local.port;
  c.type = CandidateType::kHost;
  size_t index = addLocal(std::move(c), local, socket, std::nullopt, pref, true, true);
  // Recording the host candidate on the socket routes peer packets received there to it, and makes
  // later server-reflexive candidates on this socket unpairable.
  sockets_.back().pairable = index;
}

void IceCore::expectServer(ServerId server) {
  // Each expected server holds gatheringDone back until serverDone erases it.
  pendingServers_.insert(server);
}

void IceCore::startGathering(TimePoint now) {
  now_ = now;
  if (closed_) return;
  gatheringStarted_ = true;
  // Also checked here, not only in serverDone, so gathering finishes at once when no server was
  // expected.
  checkGatheringDone();
  pump();
}

void IceCore::checkGatheringDone() {
  // gatheringDone is reported at most once, and only after startGathering and after every expected
  // server has reported.
  if (!gatheringStarted_ || gatheringDone_ || !pendingServers_.empty()) return;
  gatheringDone_ = true;
  out_.gatheringDone();
}

void IceCore::serverDone(ServerId server) {
  // An unknown or already finished server erases nothing, so a repeated report cannot end
  // gathering twice or early.
  if (pendingServers_.erase(server)) checkGatheringDone();
}

void IceCore::serverFailed(ServerId server, TimePoint now) {
  now_ = now;
  if (closed_) return;
  serverDone(server);
  pump();
}

void IceCore::addStunServer(ServerId server, const TransportAddress& address, TimePoint now) {
  now_ = now;
  if (closed_) return;
  int sent = 0;
  for (const auto& s : sockets_) {
    // One Binding request goes out per datagram socket of the server's address family; stream
    // sockets, which belong to TURN over TCP or TLS, are skipped.
    if (s.stream || !stun::sameFamily(s.local, address)) continue;
    auto id = stun::newTransactionId();
    Transaction tx;
    tx.kind = TxKind::kServerBinding;
    tx.server = server;
    tx.socket = s.id;
    tx.to = address;
    tx.bytes = stun::Message(stun::Method::kBinding, stun::MessageClass::kRequest, id).encode();
    startTransaction(std::move(tx), id);
    ++sent;
  }
  // stunOutstanding_ counts unanswered requests per server; each answer or timeout decrements it,
  // and the server is done at zero.
  stunOutstanding_[server] += sent;
  // With no matching socket no answer can come, so the server is done now.
  if (sent == 0) serverDone(server);
  pump();
}

void IceCore::addServerReflexive(SocketId socket, const TransportAddress& mapped,
                                 const TransportAddress& server) {
  if (config_.policy != TransportPolicy::kAll) return;
  auto s = std::find_if(sockets_.begin(), sockets_.end(),
                        [&](const Socket& x) { return x.id == socket; });
  if (s == sockets_.end()) return;
  // On a non-wildcard socket, a mapped address equal to the socket's own address means no
  // translation, so the host candidate already covers it.
  if (!s->wildcard && mapped == s->local) return;  // no translation: the host candidate
  for (const auto& l : locals_) {
    if (l.candidate.type == CandidateType::kServerReflexive && l.socket == socket &&
        l.address == mapped) {
      return;
    }
  }
  // Takes the preference of the socket's pairable candidate, or the top value 65535 when the
  // socket has none.
  uint16_t pref = s->pairable ? locals_[*s->pairable].localPreference : uint16_t{65535};
  Candidate c;
  c.foundation = foundationFor("srflx|" + s->local.ip.to_string() + "|" + server.ip.to_string());
  c.priority = candidatePriority(CandidateType::kServerReflexive, pref);
  c.address = mapped.ip.to_string();
  c.port = mapped.port;
  c.type = CandidateType::kServerReflexive;
  // A wildcard socket has no address worth telling: the related address stays unspecified.
  c.relatedAddress = s->wildcard ? unspecifiedFor(mapped) : s->local.ip.to_string();
  c.relatedPort = s->wildcard ? 0 : s->local.port;
  // With a host candidate on the socket, checks go from it; otherwise this candidate
  // stands for the socket.
  bool pairable = !s->pairable.has_value();
  SocketId id = s->id;
  size_t index = addLocal(std::move(c), mapped, id, std::nullopt, pref, pairable, true);
  // The new candidate becomes the socket's receiving candidate, so peer packets arriving on it are
  // handled through this candidate.
  if (pairable) {
    for (auto& x : sockets_) {
      if (x.id == id) x.pairable = index;
    }
  }
}

void IceCore::addTurnServer(ServerId server, TurnTransport transport, SocketId socket,
                            const TransportAddress& address, std::string username,
                            std::string password, TimePoint now) {
  now_ = now;
  if (closed_) return;
  // TURN over TCP or TLS gets its own stream socket entry; everything received on it goes to the
  // TURN client, and no server-reflexive request is sent over it.
  if (transport != TurnTransport::kUdp) {
    Socket s;
    s.id = socket;
    s.stream = true;
    sockets_.push_back(s);
  }
  TurnServer t;
  t.server = server;
  t.transport = transport;
  t.socket = socket;
  t.address = address;
  t.allocation = std::make_unique<TurnAllocation>(std::move(username), std::move(password));
  turns_.push_back(std::move(t));
  size_t index = turns_.size() - 1;
  // start() queues the allocation's first requests, which drainTurn turns into transactions.
  turns_[index].allocation->start();
  drainTurn(index);
  pump();
}

void IceCore::drainTurn(size_t turn) {
  // Empties the allocation's queues: each request becomes a kTurn transaction keyed by its own ID
  // and keeps the request to match the answer, and each event updates candidates or pairs.
  for (auto& r : turns_[turn].allocation->takeRequests()) {
    Transaction tx;
    tx.kind = TxKind::kTurn;
    tx.turn = turn;
    tx.bytes = r.encode();
    auto id = r.message.transactionId;
    tx.request = std::move(r);
    startTransaction(std::move(tx), id);
  }
  for (auto& e : turns_[turn].allocation->takeEvents()) {
    switch (e.kind) {
      case TurnEvent::Kind::kAllocated:
        onRelayAllocated(turn);
        break;
      case TurnEvent::Kind::kFailed:
        onRelayLost(turn);
        break;
      case TurnEvent::Kind::kPermissionFailed:
        // A refused permission fails every pair that sends through this relay to that peer IP,
        // whatever the port.
        for (size_t i = 0; i < checklist_.size(); ++i) {
          const auto& p = checklist_[i];
          if (locals_[p.local].turn == turn && remotes_[p.remote].address.ip == e.peerIp) {
            checklist_.failed(i);
          }
        }
        break;
      case TurnEvent::Kind::kPermissionReady:
      case TurnEvent::Kind::kChannelBound:
        break;
    }
  }
}

void IceCore::onRelayAllocated(size_t turn) {
  auto& t = turns_[turn];
  const auto& alloc = *t.allocation;
  // Over UDP the allocation's mapped address also yields a server-reflexive candidate for the same
  // socket.
  if (t.transport == TurnTransport::kUdp && alloc.mapped()) {
    addServerReflexive(t.socket, *alloc.mapped(), t.address);
  }
  // Relay preference ranks UDP, then TCP, then other transports, and then TURN entry order: the
  // entry at index 2 over TCP gets 40000 - 2 = 39998.
  uint16_t base = t.transport == TurnTransport::kUdp   ? 60000
                  : t.transport == TurnTransport::kTcp ? 40000
                                                       : 20000;
  auto pref = static_cast<uint16_t>(base - std::min<size_t>(turn, 1000));
  Candidate c;
  c.foundation =
      foundationFor("relay|" + t.address.ip.to_string() + "|" + std::string(toString(t.transport)));
  c.priority = candidatePriority(CandidateType::kRelay, pref);
  c.address = alloc.relayed().ip.to_string();
  c.port = alloc.relayed().port;
  c.type = CandidateType::kRelay;
  if (alloc.mapped()) {
    c.relatedAddress = alloc.mapped()->ip.to_string();
    c.relatedPort = alloc.mapped()->port;
  } else {
    c.relatedAddress = unspecifiedFor(alloc.relayed());
    c.relatedPort = 0;
  }
  TransportAddress relayed = alloc.relayed();
  SocketId socket = t.socket;
  ServerId server = t.server;
  // done is set before the relay is added, so a later failure event does not report the server
  // done a second time.
  t.done = true;
  size_t index = addLocal(std::move(c), relayed, socket, turn, pref, true, true);
  // Recording the relay index lets unwrapped peer data reach the relay candidate and lets a lost
  // allocation fail its pairs.
  turns_[turn].relay = index;
  serverDone(server);
}

void IceCore::onRelayLost(size_t turn) {
  auto& t = turns_[turn];
  // A failure before allocation ends this server's part in gathering; after allocation that was
  // already reported.
  if (!t.done) {
    t.done = true;
    serverDone(t.server);
  }
  if (!t.relay) return;
  // The relay stays in locals_ so that indices do not shift, but it is no longer paired or ready,
  // and each of its pairs fails.
  locals_[*t.relay].pairable = false;
  for (size_t i = 0; i < checklist_.size(); ++i) {
    if (checklist_[i].local == *t.relay) checklist_.failed(i);
  }
}

void IceCore::socketClosed(SocketId socket, TimePoint now) {
  now_ = now;
  if (closed_) return;
  for (size_t i = 0; i < turns_.size(); ++i) {
    // Only TURN over a stream ends with its socket; a UDP socket closing leaves allocations on it
    // alone here.
    if (turns_[i].socket != socket || turns_[i].transport == TurnTransport::kUdp) continue;
    if (turns_[i].allocation->state() == TurnAllocation::State::kAllocating ||
        turns_[i].allocation->state() == TurnAllocation::State::kAllocated) {
      // Over TCP and TLS the allocation lives as long as its connection.
      turns_[i].allocation->release();
    }
    // Pending requests of that allocation are dropped without timeout handling, since no
    // connection is left to retransmit on.
    std::erase_if(transactions_, [&](const auto& kv) {
      return kv.second.kind == TxKind::kTurn && kv.second.turn == i;
    });
    onRelayLost(i);
  }
  pump();
}

// ---- Remote side -----------------------------------------------------------------------

void IceCore::setRemoteCredentials(std::string ufrag, std::string password, TimePoint now) {
  now_ = now;
  if (closed_) return;
  remoteUfrag_ = std::move(ufrag);
  remotePassword_ = std::move(password);
  // Checks wait for the remote password, so this pump() may send the first one.
  pump();
}

void IceCore::addRemoteCandidate(const Candidate& candidate, const asio::ip::address& ip,
                                 TimePoint now) {
  now_ = now;
  if (closed_) return;
  // Only component 1 over UDP is used; other candidates are dropped without notice.
  if (candidate.component != 1 || candidate.transport != "udp") return;
  if (!usableRemoteAddress(ip, candidate.port)) return;
  TransportAddress address{ip, candidate.port};
  // A known address is never added twice; remoteIndex_ maps each address to a single remote.
  if (auto r = findRemote(address)) {
    // A peer-reflexive entry learnt from a check gives way to the signalled candidate.
    if (remotes_[*r].candidate.type == CandidateType::kPeerReflexive &&
        candidate.type != CandidateType::kPeerReflexive) {
      remotes_[*r].candidate = candidate;
      checklist_.setRemotePriority(*r, candidate.priority, controlling_);
      // The selected pair's description includes the remote candidate, so the change is reported
      // again.
      if (selected_ && checklist_[*selected_].remote == *r) {
        out_.selectedPairChanged(describe(*selected_));
      }
    }
    pump();
    return;
  }
  // Signalled candidates have a cap of their own besides the total one; past either, a new
  // candidate is dropped.
  if (signalledRemotes_ >= kMaxSignalledRemotes || remotes_.size() >= kMaxRemotes) return;
  ++signalledRemotes_;
  pairRemote(addRemote(candidate, address));
  pump();
}

std::optional<size_t> IceCore::findRemote(const TransportAddress& address) const {
  auto it = remoteIndex_.find(address);
  if (it == remoteIndex_.end()) return std::nullopt;
  return it->second;
}

size_t IceCore::addRemote(Candidate candidate, const TransportAddress& address) {
  remotes_.push_back(RemoteCandidate{std::move(candidate), address});
  remoteIndex_.emplace(address, remotes_.size() - 1);
  return remotes_.size() - 1;
}

void IceCore::endOfRemoteCandidates(TimePoint now) {
  now_ = now;
  if (closed_) return;
  // Once the peer has no more candidates, a list where every pair failed fails the connection at
  // once instead of after failTimeout.
  remoteEnd_ = true;
  pump();
}

// ---- Pairs -----------------------------------------------------------------------------

std::optional<size_t> IceCore::makePair(size_t local, size_t remote) {
  const auto& l = locals_[local];
  const auto& r = remotes_[remote];
  // A pair needs a pairable local of the same address family, and a loopback remote pairs only
  // with a loopback local.
  if (!l.pairable || !stun::sameFamily(l.address, r.address)) return std::nullopt;
  if (isLoopbackAddress(r.address.ip) && !isLoopbackAddress(l.address.ip)) return std::nullopt;
  // The pair's foundation joins both candidate foundations, which is what Frozen pairs are
  // unfrozen by.
  auto pair = checklist_.add(local, remote, l.candidate.priority, r.candidate.priority,
                             l.candidate.foundation + ":" + r.candidate.foundation, controlling_);
  // For a new or existing pair through a relay, a permission for the remote IP is requested;
  // pairReady holds its checks back until the permission is granted.
  if (pair && l.turn) {
    turns_[*l.turn].allocation->requestPermission(r.address.ip);
    drainTurn(*l.turn);
  }
  return pair;
}

void IceCore::pairLocal(size_t local) {
  for (size_t r = 0; r < remotes_.size(); ++r) makePair(local, r);
}

void IceCore::pairRemote(size_t remote) {
  for (size_t l = 0; l < locals_.size(); ++l) {
    if (locals_[l].pairable) makePair(l, remote);
  }
}

// Ready means the local candidate is still pairable and, through a relay, the permission for the
// remote IP is in place; pick() skips unready pairs without dropping them.
bool IceCore::pairReady(size_t pair) const {
  const auto& p = checklist_[pair];
  const auto& l = locals_[p.local];
  if (!l.pairable) return false;
  if (!l.turn) return true;
  return turns_[*l.turn].allocation->permitted(remotes_[p.remote].address.ip);
}

// ---- Sending ---------------------------------------------------------------------------

bool IceCore::sendFrom(size_t local, const TransportAddress& to, std::span<const uint8_t> bytes) {
  // Direct candidates send from their socket. The result is false only when a relay is not
  // allocated or wrapping produced nothing.
  const auto& l = locals_[local];
  if (!l.turn) {
    out_.transmit(l.socket, to, bytes);
    return true;
  }
  const auto& t = turns_[*l.turn];
  if (t.allocation->state() != TurnAllocation::State::kAllocated) return false;
  if (t.transport == TurnTransport::kUdp) {
    // The common case once a channel is bound: no copy of the data to frame it.
    if (auto header = t.allocation->channelHeader(to, bytes.size())) {
      out_.transmitJoined(t.socket, t.address, *header, bytes);
      return true;
    }
  }
  // Otherwise the allocation wraps the data for the server, with the last argument true over TCP
  // or TLS, and an empty result means nothing can be sent.
  auto wrapped = t.allocation->wrap(to, bytes, t.transport != TurnTransport::kUdp);
  if (wrapped.empty()) return false;
  out_.transmit(t.socket, t.address, wrapped);
  return true;
}

void IceCore::startTransaction(Transaction tx, const stun::TransactionId& id) {
  const Timing& timing = config_.timing;
  // retransmit fills tx's schedule: the first interval, its cap, the number of sends and the wait
  // after the last send.
  auto retransmit = [&tx](Duration interval, Duration intervalMax, int maxSends,
                          Duration lastWait) {
    tx.interval = interval;
    tx.intervalMax = intervalMax;
    tx.maxSends = maxSends;
    tx.lastWait = lastWait;
  };
  bool reliable = false;
  switch (tx.kind) {
    case TxKind::kCheck:
      retransmit(timing.checkRto, timing.checkRtoMax, timing.checkMaxTransmits, timing.checkRtoMax);
      break;
    case TxKind::kTurn:
      // TURN over TCP or TLS is reliable: below it is sent once, then waits reliableTimeout before
      // timing out.
      reliable = turns_[tx.turn].transport != TurnTransport::kUdp;
      [[fallthrough]];
    case TxKind::kServerBinding:
      // Duration::max() / 4 is in effect no cap, yet it keeps interval * 2 in tick() from
      // overflowing.
      retransmit(timing.serverRto, Duration::max() / 4, timing.serverMaxTransmits,
                 timing.serverRto * timing.serverLastWaitFactor);
      break;
    case TxKind::kMtuProbe:
      // What it decides is settled as the connection comes up, so it is not waited for.
      retransmit(timing.mtuProbeRto, timing.mtuProbeRto, timing.mtuProbeTransmits,
                 timing.mtuProbeRto);
      break;
  }
  if (reliable) {
    tx.maxSends = 1;
    tx.lastWait = timing.reliableTimeout;
  }
  // At least one send, so a configured count of zero still transmits once and then times out after
  // lastWait.
  tx.maxSends = std::max(tx.maxSends, 1);
  tx.sends = 1;
  // With sends left, the next event is a retransmission after interval; otherwise it is the
  // timeout after lastWait.
  tx.nextAt = now_ + (tx.sends < tx.maxSends ? tx.interval : tx.lastWait);
  // Sent before tx is moved into the map; the ID lives only as the map key.
  transmitTransaction(tx);
  transactions_[id] = std::move(tx);
}

void IceCore::transmitTransaction(const Transaction& tx) {
  switch (tx.kind) {
    case TxKind::kCheck:
    case TxKind::kMtuProbe: {
      const auto& p = checklist_[tx.pair];
      // Checks and probes go from the pair's local candidate, through its relay if it has one; a
      // send that fails here is simply retried at the next retransmission.
      sendFrom(p.local, remotes_[p.remote].address, tx.bytes);
      break;
    }
    case TxKind::kServerBinding:
      out_.transmit(tx.socket, tx.to, tx.bytes);
      break;
    case TxKind::kTurn:
      out_.transmit(turns_[tx.turn].socket, turns_[tx.turn].address, tx.bytes);
      break;
  }
}

stun::Message IceCore::checkRequest(size_t pair, bool nominating, const stun::TransactionId& id) {
  const auto& p = checklist_[pair];
  stun::Message m(stun::Method::kBinding, stun::MessageClass::kRequest, id);
  // USERNAME is the peer's fragment, then ours.
  m.addString(stun::attr::kUsername, remoteUfrag_ + ":" + config_.ufrag);
  // PRIORITY carries this base's peer-reflexive priority, which the peer uses if it learns a new
  // candidate from this check.
  m.addUint32(stun::attr::kPriority,
              candidatePriority(CandidateType::kPeerReflexive, locals_[p.local].localPreference));
  // The tie-breaker goes into the attribute of our current role so the peer can detect a conflict;
  // USE-CANDIDATE is added only when controlling and nominating.
  if (controlling_) {
    m.addUint64(stun::attr::kIceControlling, config_.tieBreaker);
    if (nominating) m.addFlag(stun::attr::kUseCandidate);
  } else {
    m.addUint64(stun::attr::kIceControlled, config_.tieBreaker);
  }
  return m;
}

void IceCore::sendCheck(size_t pair, bool nominating, bool consent) {
  auto id = stun::newTransactionId();
  stun::Message m = checkRequest(pair, nominating, id);
  Transaction tx;
  tx.kind = TxKind::kCheck;
  tx.pair = pair;
  tx.nominating = nominating;
  tx.consent = consent;
  tx.sentControlling = controlling_;
  // Checks are signed with the peer's password, and the key is kept to verify the answer.
  tx.key = stun::shortTermKey(remotePassword_);
  tx.bytes = m.encode(tx.key, true);
  startTransaction(std::move(tx), id);
}

// A check like any other, padded to the size asked, so that its answer shows the path
// carries datagrams that large. No USE-CANDIDATE: it is not a nomination.
void IceCore::sendMtuProbe(size_t pair, size_t bytes) {
  auto id = stun::newTransactionId();
  stun::Message m = checkRequest(pair, false, id);
  Transaction tx;
  tx.kind = TxKind::kMtuProbe;
  tx.pair = pair;
  tx.key = stun::shortTermKey(remotePassword_);
  // unpadded is the full encoded size without padding; the padding attribute adds its 4-byte
  // header plus the fill, so a 1200-byte target from an unpadded 100 bytes takes 1096 bytes of
  // fill.
  const size_t unpadded = m.encode(tx.key, true).size();
  constexpr size_t kAttributeHeader = 4;
  // A target too small, or not a multiple of 4, cannot be hit exactly because STUN attributes are
  // aligned to 4 bytes, so no probe is sent.
  if (bytes < unpadded + kAttributeHeader || bytes % 4 != 0) return;
  m.add(stun::attr::kPadding, std::vector<uint8_t>(bytes - unpadded - kAttributeHeader, 0));
  tx.bytes = m.encode(tx.key, true);
  startTransaction(std::move(tx), id);
}

bool IceCore::send(std::span<const uint8_t> bytes, TimePoint now) {
  now_ = now;
  if (closed_ || state_ == ConnectionState::kFailed) return false;
  // Before a pair is selected, data goes over the best valid pair; with none, the send is refused.
  auto pair = selected_ ? selected_ : checklist_.bestValid();
  if (!pair) return false;
  const auto& p = checklist_[*pair];
  return sendFrom(p.local, remotes_[p.remote].address, bytes);
}

// ---- Receiving -------------------------------------------------------------------------

void IceCore::receive(SocketId socket, const TransportAddress& from, std::span<const uint8_t> bytes,
                      TimePoint now) {
  now_ = now;
  if (closed_ || bytes.empty()) return;
  auto s = std::find_if(sockets_.begin(), sockets_.end(),
                        [&](const Socket& x) { return x.id == socket; });
  if (s == sockets_.end()) return;
  bool stream = s->stream;
  std::optional<size_t> pairable = s->pairable;
  for (size_t i = 0; i < turns_.size(); ++i) {
    // On a UDP socket only packets from a TURN server's own address go to its allocation; on a
    // stream socket every packet does.
    if (turns_[i].socket == socket && (stream || turns_[i].address == from)) {
      handleTurnServerPacket(i, bytes);
      pump();
      return;
    }
  }
  // A stream socket carries only TURN traffic, so anything no allocation claims is dropped.
  if (stream) return;
  // A socket with a receiving candidate hands packets to the peer path; without one, only server
  // answers are used.
  if (pairable) {
    handlePeerPacket(*pairable, from, bytes);
  } else if (isStunByte(bytes)) {
    // No candidate receives here (relay policy): only answers from servers count.
    auto m = stun::parse(bytes);
    if (m.ok() &&
        (m->cls == stun::MessageClass::kSuccess || m->cls == stun::MessageClass::kError)) {
      handleStunResponse(*m, bytes, std::nullopt, from);
    }
  }
  pump();
}

void IceCore::handleTurnServerPacket(size_t turn, std::span<const uint8_t> bytes) {
  auto& t = turns_[turn];
  auto relay = t.relay;
  // Peer data that the allocation unwraps reaches the relay candidate only while that candidate is
  // pairable.
  bool unwrapped =
      t.allocation->unwrap(bytes, [&](const TransportAddress& peer, std::span<const uint8_t> data) {
        if (relay && locals_[*relay].pairable) handlePeerPacket(*relay, peer, data);
      });
  // A packet that was not unwrapped but is STUN may be the server's own answer to one of our
  // transactions.
  if (unwrapped || !isStunByte(bytes)) return;
  auto m = stun::parse(bytes);
  if (m.ok() && (m->cls == stun::MessageClass::kSuccess || m->cls == stun::MessageClass::kError)) {
    handleStunResponse(*m, bytes, std::nullopt, turns_[turn].address);
  }
}

void IceCore::handlePeerPacket(size_t local, const TransportAddress& from,
                               std::span<const uint8_t> bytes) {
  if (!isStunByte(bytes)) {
    // Application data from a peer address this candidate has a working pair with.
    if (selected_) {
      const auto& p = checklist_[*selected_];
      if (p.local == local && remotes_[p.remote].address == from) {
        out_.data(bytes);
        return;
      }
    }
    for (size_t i = 0; i < checklist_.size(); ++i) {
      const auto& p = checklist_[i];
      if (p.local == local && remotes_[p.remote].address == from &&
          (p.state == PairState::kSucceeded || p.checkReceived)) {
        out_.data(bytes);
        return;
      }
    }
    return;
  }
  auto m = stun::parse(bytes);
  if (!m.ok()) return;
  switch (m->cls) {
    case stun::MessageClass::kRequest:
      if (m->method == stun::Method::kBinding) handleCheckRequest(local, from, *m, bytes);
      break;
    case stun::MessageClass::kSuccess:
    case stun::MessageClass::kError:
      handleStunResponse(*m, bytes, local, from);
      break;
    case stun::MessageClass::kIndication:
      break;  // keepalives
  }
}

void IceCore::handleStunResponse(const stun::Message& m, std::span<const uint8_t> raw,
                                 std::optional<size_t> local, const TransportAddress& from) {
  // Answers are matched only by transaction ID; an unknown or finished ID is ignored.
  auto it = transactions_.find(m.transactionId);
  if (it == transactions_.end()) return;
  switch (it->second.kind) {
    case TxKind::kServerBinding: {
      // A server answer must come from the address the request went to; otherwise it is ignored
      // and the transaction keeps running.
      if (from != it->second.to) return;
      Transaction tx = std::move(it->second);
      transactions_.erase(it);
      if (m.cls == stun::MessageClass::kSuccess) {
        if (auto mapped = m.getXorAddress(stun::attr::kXorMappedAddress)) {
          addServerReflexive(tx.socket, *mapped, tx.to);
        }
      }
      // When a server's open requests reach zero its gathering is over, even if the answer was an
      // error.
      if (--stunOutstanding_[tx.server] <= 0) serverDone(tx.server);
      return;
    }
    case TxKind::kTurn: {
      const size_t turn = it->second.turn;
      if (from != turns_[turn].address) return;
      // An answer the allocation does not believe leaves the transaction running, so the
      // genuine answer still counts.
      if (!turns_[turn].allocation->onResponse(it->second.request, m, raw, now_)) return;
      transactions_.erase(it);
      drainTurn(turn);
      return;
    }
    case TxKind::kMtuProbe: {
      const auto& p = checklist_[it->second.pair];
      // Any answer counts, an error too: it shows the request arrived whole.
      if (!m.verifyIntegrity(raw, it->second.key) || !local || *local != p.local ||
          from != remotes_[p.remote].address) {
        return;
      }
      // The size reported is the whole request's size: the bytes that made the trip.
      const size_t probed = it->second.bytes.size();
      transactions_.erase(it);
      out_.pathMtuProbed(static_cast<uint16_t>(probed), true);
      return;
    }
    case TxKind::kCheck: {
      const auto& p = checklist_[it->second.pair];
      // Only an answer that proves knowledge of the peer's password counts.
      if (!m.verifyIntegrity(raw, it->second.key)) return;
      Transaction tx = std::move(it->second);
      transactions_.erase(it);
      if (!local || *local != p.local || from != remotes_[p.remote].address) {
        onCheckFailure(tx);  // not symmetric
        return;
      }
      if (m.cls == stun::MessageClass::kSuccess) {
        onCheckSuccess(tx, m);
        return;
      }
      auto err = m.getErrorCode();
      // The role becomes the opposite of the one this check was sent with, not of the current
      // role, so several 487 answers cannot flip it back and forth; consent checks never switch
      // the role.
      if (err && err->code == 487 && !tx.consent) {
        // Role conflict: take the other role and check again.
        switchRole(!tx.sentControlling);
        if (tx.nominating) nominationInFlight_ = false;
        checklist_[tx.pair].nominating = false;
        // The pair is still In-Progress from this check, and trigger() ignores In-Progress pairs,
        // so it is set to Waiting first.
        checklist_[tx.pair].state = PairState::kWaiting;
        checklist_.trigger(tx.pair);
        return;
      }
      onCheckFailure(tx);
      return;
    }
  }
}

void IceCore::respondError(size_t local, const TransportAddress& to, const stun::Message& request,
                           int code, std::string_view reason, bool sign) {
  stun::Message resp(request.method, stun::MessageClass::kError, request.transactionId);
  resp.addErrorCode(code, reason);
  // A 420 answer lists each unknown comprehension-required attribute as a 16-bit big-endian type.
  if (code == 420) {
    std::vector<uint8_t> list;
    for (uint16_t a : request.unknownRequired()) base::big_endian::append16(list, a);
    resp.add(stun::attr::kUnknownAttributes, list);
  }
  // In this file only the 487 answers ask to be signed with our password.
  auto key = sign ? stun::shortTermKey(config_.password) : std::vector<uint8_t>();
  sendFrom(local, to, resp.encode(key, true));
}

void IceCore::handleCheckRequest(size_t local, const TransportAddress& from, const stun::Message& m,
                                 std::span<const uint8_t> raw) {
  // While muteChecks reads true, every incoming check is dropped without an answer.
  if (config_.muteChecks && config_.muteChecks->load()) return;
  if (!m.hasFingerprint()) return;
  // Nothing is answered until the request proves it knows our password: the source address
  // may be forged, and an answer would go to whoever it names.
  auto username = m.getString(stun::attr::kUsername);
  if (!username || !m.hasIntegrity()) return;
  size_t colon = username->find(':');
  if (colon == std::string::npos || username->substr(0, colon) != config_.ufrag ||
      !m.verifyIntegrity(raw, stun::shortTermKey(config_.password))) {
    return;
  }
  // After authentication the order of checks is fixed: an unknown required attribute gives 420, a
  // missing PRIORITY gives 400, and a wrong peer fragment gives 401.
  if (!m.unknownRequired().empty()) {
    respondError(local, from, m, 420, "Unknown Attribute", false);
    return;
  }
  auto priority = m.getUint32(stun::attr::kPriority);
  if (!priority) {
    respondError(local, from, m, 400, "Bad Request", false);
    return;
  }
  // Until the peer's credentials arrive, the second half of USERNAME goes unchecked, so early
  // checks still get answers.
  if (!remoteUfrag_.empty() && username->substr(colon + 1) != remoteUfrag_) {
    respondError(local, from, m, 401, "Unauthorized", false);
    return;
  }
  auto theirControlling = m.getUint64(stun::attr::kIceControlling);
  auto theirControlled = m.getUint64(stun::attr::kIceControlled);
  // Both controlling: an equal or larger tie-breaker of ours keeps the role and answers 487,
  // otherwise we yield; with ours 9 and theirs 5 we answer 487, with ours 5 and theirs 9 we become
  // controlled. Both controlled: a smaller tie-breaker of ours answers 487, otherwise we take
  // control.
  if (controlling_ && theirControlling) {
    if (config_.tieBreaker >= *theirControlling) {
      respondError(local, from, m, 487, "Role Conflict", true);
      return;
    }
    switchRole(false);
  } else if (!controlling_ && theirControlled) {
    if (config_.tieBreaker < *theirControlled) {
      respondError(local, from, m, 487, "Role Conflict", true);
      return;
    }
    switchRole(true);
  }

  // The success answer reflects the source address and is signed with our password, and it goes
  // out before any pair bookkeeping.
  stun::Message resp(stun::Method::kBinding, stun::MessageClass::kSuccess, m.transactionId);
  resp.addXorAddress(stun::attr::kXorMappedAddress, from);
  sendFrom(local, from, resp.encode(stun::shortTermKey(config_.password), true));

  std::optional<size_t> remote = findRemote(from);
  if (!remote) {
    // A peer-reflexive candidate: an address the peer has not told us about. Once the
    // list is full the check is still answered, but no pair is made.
    if (remotes_.size() >= kMaxRemotes) return;
    Candidate c;
    // Peer-reflexive remotes get foundations "p1", "p2" and so on from a counter that never
    // resets, and their priority comes from the check's PRIORITY attribute.
    c.foundation = "p" + std::to_string(++prflxCounter_);
    c.priority = *priority;
    c.address = from.ip.to_string();
    c.port = from.port;
    c.type = CandidateType::kPeerReflexive;
    remote = addRemote(std::move(c), from);
  }
  auto pair = makePair(local, *remote);
  // makePair may refuse the pair (family, loopback, a full list or an unpairable candidate); the
  // answer has already been sent.
  if (!pair) return;
  auto& p = checklist_[*pair];
  p.checkReceived = true;
  if (p.state == PairState::kInProgress) {
    // Our check may have been lost before the peer could hear it (a TURN permission the
    // peer installs only now, say): stop retransmitting it and check again at once. A late
    // answer to the old check still counts; its silence does not.
    for (auto& [id, tx] : transactions_) {
      if (tx.kind == TxKind::kCheck && tx.pair == *pair && !tx.consent && !tx.nominating &&
          !tx.cancelled) {
        tx.cancelled = true;
        // Setting maxSends to sends makes the next due tick time the old check out rather than
        // resend it, and cancelled keeps that timeout from failing the pair.
        tx.maxSends = tx.sends;
        checklist_[*pair].state = PairState::kWaiting;
        checklist_.trigger(*pair);
        // Not held back by the pacing: the peer is waiting for exactly this check.
        nextCheckAt_ = now_;
      }
    }
  } else if (p.state != PairState::kSucceeded) {
    // A received check triggers our own check on the pair unless the pair has already succeeded.
    checklist_.trigger(*pair);
  }
  // On the controlled side USE-CANDIDATE marks the pair; it is selected now if already valid, or
  // later when our own check on it succeeds.
  if (m.has(stun::attr::kUseCandidate) && !controlling_) {
    p.useCandidate = true;
    if (p.state == PairState::kSucceeded) {
      p.nominated = true;
      select(*pair);
    }
  }
}

void IceCore::onCheckSuccess(const Transaction& tx, const stun::Message& m) {
  if (tx.consent) consentInFlight_ = false;
  auto& p = checklist_[tx.pair];
  // Any successful check on the selected pair, consent or not, refreshes consent.
  if (selected_ && *selected_ == tx.pair) lastConsent_ = now_;
  const auto& l = locals_[p.local];
  size_t valid = p.local;
  auto mapped = m.getXorAddress(stun::attr::kXorMappedAddress);
  // When the peer saw another address than a non-relayed base, the valid local becomes the
  // candidate with that address on the same socket, with the last match winning; if none exists,
  // an unannounced, unpairable peer-reflexive candidate is created.
  if (!l.turn && mapped && *mapped != l.address) {
    std::optional<size_t> found;
    for (size_t i = 0; i < locals_.size(); ++i) {
      if (locals_[i].socket == l.socket && !locals_[i].turn && locals_[i].address == *mapped) {
        found = i;
      }
    }
    if (!found) {
      // A peer-reflexive local candidate: how the peer sees this base.
      Candidate c;
      c.foundation = foundationFor("prflx|" + mapped->ip.to_string());
      c.priority = candidatePriority(CandidateType::kPeerReflexive, l.localPreference);
      c.address = mapped->ip.to_string();
      c.port = mapped->port;
      c.type = CandidateType::kPeerReflexive;
      c.relatedAddress = l.address.ip.to_string();
      c.relatedPort = l.address.port;
      found = addLocal(std::move(c), *mapped, l.socket, std::nullopt,
                       locals_[p.local].localPreference, false, false);
    }
    valid = *found;
  }
  auto& pair = checklist_[tx.pair];
  pair.validLocal = valid;
  // succeeded() runs only on the first success, which is when the foundation's Frozen pairs are
  // unfrozen.
  if (pair.state != PairState::kSucceeded) checklist_.succeeded(tx.pair);
  // firstValidAt_ starts the nomination delay and is set only once.
  if (!firstValidAt_) firstValidAt_ = now_;
  if (tx.nominating) {
    nominationInFlight_ = false;
    pair.nominating = false;
    pair.nominated = true;
    select(tx.pair);
  } else if (!controlling_ && pair.useCandidate) {
    pair.nominated = true;
    select(tx.pair);
  }
}

void IceCore::onCheckFailure(const Transaction& tx) {
  if (tx.consent) {
    consentInFlight_ = false;  // consent is judged by time, not by one check
    return;
  }
  if (tx.nominating) nominationInFlight_ = false;
  // A failing check never fails the selected pair here; consent timing decides what happens to it.
  if (selected_ && *selected_ == tx.pair) return;
  // A pair another check has proven stays valid unless its nomination failed.
  if (checklist_[tx.pair].state == PairState::kSucceeded && !tx.nominating) return;
  checklist_.failed(tx.pair);
}

void IceCore::onTimeout(const Transaction& tx) {
  switch (tx.kind) {
    case TxKind::kCheck:
      // A cancelled check was replaced by a new one, so its silence fails nothing.
      if (!tx.cancelled) onCheckFailure(tx);
      break;
    case TxKind::kServerBinding:
      // A server request that times out counts the same as an answer for gathering.
      if (--stunOutstanding_[tx.server] <= 0) serverDone(tx.server);
      break;
    case TxKind::kTurn:
      turns_[tx.turn].allocation->onTimeout(tx.request);
      drainTurn(tx.turn);
      break;
    case TxKind::kMtuProbe:
      out_.pathMtuProbed(static_cast<uint16_t>(tx.bytes.size()), false);
      break;
  }
}

// ---- Nomination, selection, state ------------------------------------------------------

SelectedPair IceCore::describe(size_t pair) const {
  const auto& p = checklist_[pair];
  SelectedPair s;
  // The local side is reported as the candidate the peer saw, which may be peer-reflexive rather
  // than the base that sends.
  s.local = locals_[p.validLocal].candidate;
  s.remote = remotes_[p.remote].candidate;
  if (auto turn = locals_[p.local].turn) s.localRelayProtocol = toString(turns_[*turn].transport);
  return s;
}

std::optional<SelectedPair> IceCore::selectedPair() const {
  if (!selected_) return std::nullopt;
  return describe(*selected_);
}

void IceCore::select(size_t pair) {
  // Selection only moves upward: a pair with priority equal to or below the selected one is
  // ignored.
  if (selected_ == pair) return;
  if (selected_ && checklist_[*selected_].priority >= checklist_[pair].priority) return;
  selected_ = pair;
  // Selecting restarts consent: the pair counts as fresh, and the first consent check waits one
  // jittered interval.
  lastConsent_ = now_;
  nextConsentAt_ = now_ + jitter(config_.timing.consentInterval);
  const auto& p = checklist_[pair];
  if (auto turn = locals_[p.local].turn) {
    // Through a relay, a channel to the remote is requested so that data can use channel framing.
    turns_[*turn].allocation->requestChannel(remotes_[p.remote].address);
    drainTurn(*turn);
  }
  out_.selectedPairChanged(describe(pair));
  // Each newly selected pair gets one probe; a probe still in flight is dropped without a report.
  if (config_.mtuProbeBytes != 0 && mtuProbed_ != pair) {
    mtuProbed_ = pair;
    std::erase_if(transactions_, [](const auto& t) { return t.second.kind == TxKind::kMtuProbe; });
    // Through a relay, a leg between a TURN server and its client carries the data wrapped,
    // in a Data or Send indication at worst, so the data itself has that much less room.
    size_t bytes = config_.mtuProbeBytes;
    if (locals_[p.local].turn || remotes_[p.remote].candidate.type == CandidateType::kRelay) {
      // For example, 1200 configured over a relay probes 1200 - 48 = 1152 bytes; a size of 48 or
      // less becomes 0, which sendMtuProbe then skips.
      bytes = bytes > kIndicationOverhead ? bytes - kIndicationOverhead : 0;
    }
    sendMtuProbe(pair, bytes);
  }
}

void IceCore::maybeNominate() {
  // Nominates only while controlling, with no pair selected, no nomination in flight and the
  // peer's password known.
  if (!controlling_ || selected_ || nominationInFlight_ || remotePassword_.empty()) return;
  auto best = checklist_.bestValid();
  if (!best) return;
  bool betterPending = checklist_.pendingAbove(checklist_[*best].priority);
  // While a better pair is still pending, this waits nominationDelay from the first valid pair;
  // after that the best valid pair is nominated anyway.
  if (betterPending && firstValidAt_ && now_ < *firstValidAt_ + config_.timing.nominationDelay) {
    return;
  }
  nominationInFlight_ = true;
  checklist_[*best].nominating = true;
  sendCheck(*best, true, false);
}

void IceCore::runChecks() {
  if (remotePassword_.empty() || now_ < nextCheckAt_) return;
  // Once a pair is selected only triggered checks run; ordinary checks stop.
  auto next = checklist_.next([this](size_t i) { return pairReady(i); }, !selected_);
  if (!next) return;
  sendCheck(*next, false, false);
  // One new check per pacing interval; retransmissions in tick() are not paced.
  nextCheckAt_ = now_ + config_.timing.pacing;
  if (state_ == ConnectionState::kNew) setState(ConnectionState::kChecking);
}

void IceCore::runConsent() {
  if (!selected_ || state_ == ConnectionState::kFailed) return;
  // One consent check at a time, once per jittered consentInterval.
  if (consentInFlight_ || now_ < nextConsentAt_) return;
  consentInFlight_ = true;
  nextConsentAt_ = now_ + jitter(config_.timing.consentInterval);
  sendCheck(*selected_, false, true);
}

void IceCore::evaluateState() {
  if (state_ == ConnectionState::kFailed || state_ == ConnectionState::kClosed) return;
  const Timing& timing = config_.timing;
  if (selected_) {
    if (checklist_[*selected_].state == PairState::kFailed) {
      setState(ConnectionState::kFailed);
      return;
    }
    // Consent age decides the state: past consentTimeout it is Failed, past disconnectedAfter it
    // is Disconnected, otherwise Connected, so a late answer can bring Disconnected back to
    // Connected.
    Duration age = now_ - lastConsent_;
    if (age >= timing.consentTimeout) {
      setState(ConnectionState::kFailed);
    } else if (age >= timing.disconnectedAfter) {
      setState(ConnectionState::kDisconnected);
    } else {
      setState(ConnectionState::kConnected);
    }
    return;
  }
  if (remotePassword_.empty()) return;
  // With no selection, the connection is hopeless only once gathering is over, every pair has
  // failed and no nomination is in flight; an empty check list counts as all failed.
  bool hopeless = gatheringDone_ && checklist_.allFailed() && !nominationInFlight_;
  if (!hopeless) {
    allFailedSince_.reset();
    return;
  }
  // With the peer's candidates complete it fails at once; otherwise it waits failTimeout from the
  // first time this held, and any new pair resets the wait.
  if (remoteEnd_) {
    setState(ConnectionState::kFailed);
    return;
  }
  if (!allFailedSince_) allFailedSince_ = now_;
  if (now_ >= *allFailedSince_ + timing.failTimeout) setState(ConnectionState::kFailed);
}

void IceCore::setState(ConnectionState state) {
  if (state_ == state) return;
  state_ = state;
  out_.stateChanged(state);
}

void IceCore::switchRole(bool controlling) {
  if (controlling_ == controlling) return;
  controlling_ = controlling;
  checklist_.setControlling(controlling);
}

Duration IceCore::jitter(Duration d) {
  // Scales by a uniform 80 to 120 percent, so a 5 s interval becomes something between 4 s and 6
  // s.
  std::uniform_int_distribution<int> dist(80, 120);
  return d * dist(rng_) / 100;
}

void IceCore::pump() {
  // evaluateState comes last so that the state reflects what the checks, nomination and consent
  // steps just did.
  if (closed_) return;
  runChecks();
  maybeNominate();
  runConsent();
  evaluateState();
}

void IceCore::tick(TimePoint now) {
  now_ = now;
  if (closed_) return;
  std::vector<stun::TransactionId> due;
  for (const auto& [id, tx] : transactions_) {
    // Due IDs are collected first, because handling them erases entries from transactions_ and may
    // add new ones.
    if (tx.nextAt <= now) due.push_back(id);
  }
  for (const auto& id : due) {
    auto it = transactions_.find(id);
    // An entry may already be gone, removed while an earlier one was handled.
    if (it == transactions_.end()) continue;
    Transaction& tx = it->second;
    if (tx.sends < tx.maxSends) {
      // Backoff doubles up to intervalMax: with a 500 ms first interval and a 1600 ms cap, the
      // waits are 500, 1000, 1600, 1600 ms and so on.
      tx.interval = std::min(tx.interval * 2, tx.intervalMax);
      ++tx.sends;
      tx.nextAt = now + (tx.sends < tx.maxSends ? tx.interval : tx.lastWait);
      transmitTransaction(tx);
    } else {
      // The transaction is moved out and erased before onTimeout, which may start new transactions
      // in the map.
      Transaction done = std::move(tx);
      transactions_.erase(it);
      onTimeout(done);
    }
  }
  for (size_t i = 0; i < turns_.size(); ++i) {
    // Allocations run their own timers at the same time, and drainTurn sends whatever they queued.
    turns_[i].allocation->tick(now);
    drainTurn(i);
  }
  pump();
}

std::optional<TimePoint> IceCore::nextDeadline() const {
  if (closed_) return std::nullopt;
  std::optional<TimePoint> next;
  auto consider = [&](TimePoint t) {
    if (!next || t < *next) next = t;
  };
  for (const auto& [id, tx] : transactions_) consider(tx.nextAt);
  // The check deadline counts only when a check could actually be sent, so the caller is not woken
  // for nothing.
  if (!remotePassword_.empty() &&
      checklist_.hasWork([this](size_t i) { return pairReady(i); }, !selected_)) {
    consider(nextCheckAt_);
  }
  if (controlling_ && !selected_ && !nominationInFlight_ && firstValidAt_ &&
      checklist_.bestValid()) {
    consider(*firstValidAt_ + config_.timing.nominationDelay);
  }
  if (state_ != ConnectionState::kFailed) {
    if (selected_) {
      // The disconnect time is a deadline only while Connected; the consent timeout always is.
      if (!consentInFlight_) consider(nextConsentAt_);
      if (state_ == ConnectionState::kConnected) {
        consider(lastConsent_ + config_.timing.disconnectedAfter);
      }
      consider(lastConsent_ + config_.timing.consentTimeout);
    } else if (allFailedSince_) {
      consider(*allFailedSince_ + config_.timing.failTimeout);
    }
  }
  for (const auto& t : turns_) {
    if (auto d = t.allocation->nextDeadline()) consider(*d);
  }
  return next;
}

void IceCore::close(TimePoint now) {
  now_ = now;
  if (closed_) return;
  closed_ = true;
  for (auto& t : turns_) {
    // Each allocation may produce a release request, which is sent once and outside any
    // transaction, since the map is cleared right after.
    if (auto bytes = t.allocation->release()) out_.transmit(t.socket, t.address, *bytes);
  }
  transactions_.clear();
  // state_ is set directly, so closing reports no stateChanged.
  state_ = ConnectionState::kClosed;
}

}  // namespace rtc::ice

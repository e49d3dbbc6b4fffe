// The ICE agent's protocol logic without I/O (RFC 8445 full ICE, RFC 7675 consent, TURN
// through TurnAllocation): gathering from the sockets and servers the owner reports,
// connectivity checks, nomination, consent freshness and the connection state. The owner
// feeds it packets, time and commands, sends what it hands to transmit(), and calls
// tick() at nextDeadline().
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "rtc/ice/candidate.h"
#include "rtc/ice/checklist.h"
#include "rtc/ice/turn_allocation.h"
#include "rtc/ice/types.h"
#include "rtc/stun/message.h"

namespace rtc::ice {

using SocketId = uint32_t;
using ServerId = uint32_t;

// What the core asks of its owner. Called from inside the core's calls.
class CoreOutput {
 public:
  virtual ~CoreOutput() = default;
  virtual void transmit(SocketId socket, const TransportAddress& to,
                        std::span<const uint8_t> bytes) = 0;
  // One datagram made of `header` and then `body`, for sockets that can gather the two
  // rather than join them first.
  virtual void transmitJoined(SocketId socket, const TransportAddress& to,
                              std::span<const uint8_t> header, std::span<const uint8_t> body) {
    std::vector<uint8_t> joined(header.begin(), header.end());
    joined.insert(joined.end(), body.begin(), body.end());
    transmit(socket, to, joined);
  }
  virtual void localCandidate(const Candidate& candidate) = 0;
  virtual void gatheringDone() = 0;
  virtual void stateChanged(ConnectionState state) = 0;
  virtual void selectedPairChanged(const SelectedPair& pair) = 0;
  virtual void data(std::span<const uint8_t> bytes) = 0;
  // Whether a check of `bytes` reached the peer on the pair selected when it was sent.
  virtual void pathMtuProbed(uint16_t bytes, bool carried) {}
};

struct CoreConfig {
  Role role = Role::kControlling;
  TransportPolicy policy = TransportPolicy::kAll;
  std::string ufrag;
  std::string password;
  uint64_t tieBreaker = 0;
  Timing timing;
  CheckMute muteChecks;
  // A selected pair is probed once with a check padded to this size, less the wrapping of a
  // TURN indication where either end is a relay (0: never).
  uint16_t mtuProbeBytes = 0;
};

class IceCore {
 public:
  // Remote candidates kept: the peer's own beyond the first ones are ignored, and a few
  // places stay for peer-reflexive ones learnt from checks.
  static constexpr size_t kMaxSignalledRemotes = 100;
  static constexpr size_t kMaxRemotes = 128;

  IceCore(CoreConfig config, CoreOutput& out);

  // A UDP socket bound to `local`: a host address (a host candidate unless the policy is
  // relay) or a wildcard address when no interface is known.
  void addUdpSocket(SocketId socket, const TransportAddress& local, bool wildcard, TimePoint now);
  // A server the gathering waits for; then the server's outcome below.
  void expectServer(ServerId server);
  // All sockets and expected servers are known.
  void startGathering(TimePoint now);
  void addStunServer(ServerId server, const TransportAddress& address, TimePoint now);
  // A TURN server reached through `socket`: a UDP socket of addUdpSocket, or a connected
  // stream (TCP or TLS) that carries only this server's traffic.
  void addTurnServer(ServerId server, TurnTransport transport, SocketId socket,
                     const TransportAddress& address, std::string username, std::string password,
                     TimePoint now);
  void serverFailed(ServerId server, TimePoint now);
  // A stream socket closed or failed.
  void socketClosed(SocketId socket, TimePoint now);

  void setRemoteCredentials(std::string ufrag, std::string password, TimePoint now);
  // A remote candidate whose address is the IP address `ip`.
  void addRemoteCandidate(const Candidate& candidate, const asio::ip::address& ip, TimePoint now);
  void endOfRemoteCandidates(TimePoint now);

  void receive(SocketId socket, const TransportAddress& from, std::span<const uint8_t> bytes,
               TimePoint now);
  // Sends application data on the selected pair (or, before selection, the best valid
  // pair). False when there is none.
  bool send(std::span<const uint8_t> bytes, TimePoint now);

  void tick(TimePoint now);
  std::optional<TimePoint> nextDeadline() const;

  // Releases TURN allocations (Refresh with lifetime 0) and stops everything.
  void close(TimePoint now);

  ConnectionState state() const { return state_; }
  Role role() const { return controlling_ ? Role::kControlling : Role::kControlled; }
  std::optional<SelectedPair> selectedPair() const;
  bool gatheringComplete() const { return gatheringDone_; }
  size_t pairCount() const { return checklist_.size(); }
  size_t remoteCount() const { return remotes_.size(); }

 private:
  struct Socket {
    SocketId id = 0;
    TransportAddress local;
    bool wildcard = false;
    bool stream = false;
    std::optional<size_t> pairable;  // the local candidate that receives on this socket
  };
  struct LocalCandidate {
    Candidate candidate;
    TransportAddress address;
    SocketId socket = 0;
    std::optional<size_t> turn;  // relay candidates: their allocation
    uint16_t localPreference = 0;
    bool pairable = false;
  };
  struct RemoteCandidate {
    Candidate candidate;
    TransportAddress address;
  };
  struct TurnServer {
    ServerId server = 0;
    TurnTransport transport = TurnTransport::kUdp;
    SocketId socket = 0;
    TransportAddress address;
    std::unique_ptr<TurnAllocation> allocation;
    std::optional<size_t> relay;  // the relay candidate
    bool done = false;            // counted for gathering
  };
  enum class TxKind { kCheck, kServerBinding, kTurn, kMtuProbe };
  struct Transaction {
    TxKind kind = TxKind::kCheck;
    // kCheck, kMtuProbe
    size_t pair = 0;
    bool nominating = false;
    bool consent = false;
    bool sentControlling = false;
    bool cancelled = false;  // superseded by a triggered check: no retransmission
    std::vector<uint8_t> key;
    // kServerBinding
    ServerId server = 0;
    SocketId socket = 0;
    TransportAddress to;
    // kTurn
    size_t turn = 0;
    TurnRequest request;

    std::vector<uint8_t> bytes;
    TimePoint nextAt{};
    Duration interval{};
    Duration intervalMax{};
    int sends = 0;
    int maxSends = 1;
    Duration lastWait{};
  };

  // Gathering.
  size_t addLocal(Candidate candidate, const TransportAddress& address, SocketId socket,
                  std::optional<size_t> turn, uint16_t localPreference, bool pairable,
                  bool announce);
  std::string foundationFor(const std::string& key);
  void addServerReflexive(SocketId socket, const TransportAddress& mapped,
                          const TransportAddress& server);
  void serverDone(ServerId server);
  void checkGatheringDone();
  void drainTurn(size_t turn);
  void onRelayAllocated(size_t turn);
  void onRelayLost(size_t turn);

  // Pairs.
  void pairLocal(size_t local);
  void pairRemote(size_t remote);
  std::optional<size_t> findRemote(const TransportAddress& address) const;
  size_t addRemote(Candidate candidate, const TransportAddress& address);
  std::optional<size_t> makePair(size_t local, size_t remote);
  bool pairReady(size_t pair) const;

  // Sending.
  bool sendFrom(size_t local, const TransportAddress& to, std::span<const uint8_t> bytes);
  void startTransaction(Transaction tx, const stun::TransactionId& id);
  void transmitTransaction(const Transaction& tx);
  stun::Message checkRequest(size_t pair, bool nominating, const stun::TransactionId& id);
  void sendCheck(size_t pair, bool nominating, bool consent);
  void sendMtuProbe(size_t pair, size_t bytes);

  // Receiving.
  void handleTurnServerPacket(size_t turn, std::span<const uint8_t> bytes);
  void handlePeerPacket(size_t local, const TransportAddress& from, std::span<const uint8_t> bytes);
  void handleStunResponse(const stun::Message& m, std::span<const uint8_t> raw,
                          std::optional<size_t> local, const TransportAddress& from);
  void handleCheckRequest(size_t local, const TransportAddress& from, const stun::Message& m,
                          std::span<const uint8_t> raw);
  void respondError(size_t local, const TransportAddress& to, const stun::Message& request,
                    int code, std::string_view reason, bool sign);
  void onCheckSuccess(const Transaction& tx, const stun::Message& m);
  void onCheckFailure(const Transaction& tx);
  void onTimeout(const Transaction& tx);

  // Nomination, selection and state.
  void select(size_t pair);
  void maybeNominate();
  void runChecks();
  void runConsent();
  void evaluateState();
  void setState(ConnectionState state);
  void pump();
  void switchRole(bool controlling);
  Duration jitter(Duration d);
  SelectedPair describe(size_t pair) const;

  CoreConfig config_;
  TimePoint now_{};
  CoreOutput& out_;
  bool controlling_;
  std::string remoteUfrag_;
  std::string remotePassword_;
  bool remoteEnd_ = false;

  std::vector<Socket> sockets_;
  std::vector<LocalCandidate> locals_;
  std::vector<RemoteCandidate> remotes_;
  std::map<TransportAddress, size_t> remoteIndex_;  // into remotes_
  size_t signalledRemotes_ = 0;
  std::map<std::string, std::string> foundations_;
  std::vector<TurnServer> turns_;
  std::map<ServerId, int> stunOutstanding_;
  std::set<ServerId> pendingServers_;
  bool gatheringStarted_ = false;
  bool gatheringDone_ = false;

  CheckList checklist_;
  std::map<stun::TransactionId, Transaction> transactions_;
  TimePoint nextCheckAt_{};
  std::optional<TimePoint> firstValidAt_;
  bool nominationInFlight_ = false;
  std::optional<size_t> selected_;
  TimePoint lastConsent_{};
  TimePoint nextConsentAt_{};
  bool consentInFlight_ = false;
  std::optional<size_t> mtuProbed_;  // the last pair probed
  std::optional<TimePoint> allFailedSince_;
  ConnectionState state_ = ConnectionState::kNew;
  bool closed_ = false;
  std::minstd_rand rng_;
  uint32_t prflxCounter_ = 0;
};

}  // namespace rtc::ice

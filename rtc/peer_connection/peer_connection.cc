#include "rtc/peer_connection/peer_connection.h"

#include <openssl/rand.h>
#include <usrsctp.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rtc/datachannel/callback_executor.h"
#include "rtc/datachannel/data_channel_manager.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/ice/agent.h"
#include "rtc/ice/credentials.h"
#include "rtc/peer_connection/connection_state.h"
#include "rtc/peer_connection/debug_log.h"
#include "rtc/sctp/sctp_transport.h"
#include "rtc/sdp/data_session.h"
#include "rtc/sdp/session_description.h"

namespace rtc {
namespace {

constexpr uint16_t kSctpPort = 5000;
// usrsctp takes a whole message into its send buffer at once, which bounds what we send
// when the remote sets no limit of its own.
constexpr int kSctpSendBuffer = 1 << 20;
// How long a closed connection's network thread may take to finish its last writes.
constexpr auto kDrainTime = std::chrono::milliseconds(250);

base::Error closedError() {
  return base::Error::make("peer connection is closed");
}

uint64_t randomSessionId() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return (v & 0x3fffffffffffffffULL) | 1;
}

}  // namespace

class PeerConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Configuration config, std::shared_ptr<const dtls::Certificate> cert)
      : config_(std::move(config)),
        io_(std::make_shared<boost::asio::io_context>()),
        work_(boost::asio::make_work_guard(*io_)),
        events_(std::make_shared<CallbackExecutor>()),
        cert_(std::move(cert)),
        ufrag_(ice::generateUfrag()),
        password_(ice::generatePassword()),
        sessionId_(randomSessionId()) {}

  void startThread() {
    thread_ = std::thread([io = io_, ran = ran_] {
      io->run();
      std::lock_guard lock(ran->mu);
      ran->done = true;
      ran->cv.notify_all();
    });
    dcm_ = std::make_shared<DataChannelManager>(
        io_, events_, [weak = weak_from_this()](std::shared_ptr<DataChannel> ch) {
          // Already on the callback executor.
          auto self = weak.lock();
          if (!self) return;
          std::function<void(std::shared_ptr<DataChannel>)> h;
          {
            std::lock_guard lock(self->handlersMu_);
            h = self->onDataChannel_;
          }
          if (h) h(std::move(ch));
        });
  }

  // Stops the network thread after closing; drops undelivered events.
  void shutdown() {
    close();
    // Once closed, the network thread runs out of work by itself after the last writes
    // (the end of a TURN stream, say) have gone out; give it a moment before stopping it.
    work_.reset();
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) {
      std::unique_lock lock(ran_->mu);
      ran_->cv.wait_for(lock, kDrainTime, [&] { return ran_->done; });
    }
    io_->stop();
    if (thread_.joinable()) {
      if (thread_.get_id() == std::this_thread::get_id()) {
        thread_.detach();
      } else {
        thread_.join();
      }
    }
    events_->shutdown();
  }

  // Runs `fn` on the network thread and waits for its result.
  template <class Fn>
  auto onNetwork(Fn fn) -> decltype(fn()) {
    if (io_->get_executor().running_in_this_thread()) return fn();
    std::packaged_task<decltype(fn())()> task(std::move(fn));
    auto result = task.get_future();
    boost::asio::post(*io_, [&task] { task(); });
    return result.get();
  }

  // ---- API, each on the network thread ---------------------------------------------

  base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string label,
                                                               DataChannelInit init) {
    if (closed_) return closedError();
    auto ch = std::make_shared<DataChannel>(std::move(label), std::move(init), io_, events_);
    boost::asio::post(*io_, [dcm = dcm_, ch] { dcm->add(ch); });
    return ch;
  }

  base::Result<SessionDescription> createOffer() {
    return onNetwork([&]() -> base::Result<SessionDescription> {
      if (closed_) return closedError();
      if (remote_ || signaling_ == SignalingState::kHaveRemoteOffer) {
        return base::Error::make("renegotiation is not supported");
      }
      auto offer = sdp::createOffer(localTransport(), {sessionId_, ++version_});
      return SessionDescription{SdpType::kOffer, sdp::serialize(offer)};
    });
  }

  base::Result<SessionDescription> createAnswer() {
    return onNetwork([&]() -> base::Result<SessionDescription> {
      if (closed_) return closedError();
      if (signaling_ != SignalingState::kHaveRemoteOffer) {
        return base::Error::make("an answer needs a remote offer");
      }
      auto answer =
          sdp::createAnswer(*remoteDescription_, localTransport(), {sessionId_, ++version_});
      if (!answer.ok()) return answer.error();
      return SessionDescription{SdpType::kAnswer, sdp::serialize(*answer)};
    });
  }

  base::Error setLocalDescription(const SessionDescription& d) {
    return onNetwork([&]() -> base::Error {
      if (closed_) return closedError();
      auto parsed = sdp::parse(d.sdp);
      if (!parsed.ok()) return base::Error::wrap("invalid local description", parsed.error());
      auto mine = sdp::readRemoteTransport(*parsed);  // the same reading serves our own
      if (!mine.ok()) return base::Error::wrap("invalid local description", mine.error());
      if (mine->iceUfrag != ufrag_ || mine->icePwd != password_ ||
          mine->fingerprints.front() != cert_->fingerprint()) {
        return base::Error::make("local description was not made by this connection");
      }
      if (d.type == SdpType::kOffer) {
        if (signaling_ != SignalingState::kStable || remote_) {
          return base::Error::make("renegotiation is not supported");
        }
        if (auto err = ensureAgent(ice::Role::kControlling)) return err;
        setSignaling(SignalingState::kHaveLocalOffer);
      } else {
        if (signaling_ != SignalingState::kHaveRemoteOffer) {
          return base::Error::make("an answer needs a remote offer");
        }
        setSignaling(SignalingState::kStable);
        localSetup_ = mine->setup;
      }
      local_ = std::move(*mine);
      localDescription_ = std::move(*parsed);
      localType_ = d.type;
      {
        std::lock_guard lock(descriptionMu_);
        localSnapshot_ = *localDescription_;
        localSnapshotType_ = d.type;
      }
      if (!gathering_) {
        gathering_ = true;
        agent_->gather();
      }
      debugLog("local %s set", toString(d.type));
      if (signaling_ == SignalingState::kStable) setUpTransports();
      return {};
    });
  }

  base::Error setRemoteDescription(const SessionDescription& d) {
    return onNetwork([&]() -> base::Error {
      if (closed_) return closedError();
      if (d.type == SdpType::kOffer &&
          (signaling_ != SignalingState::kStable || local_ || remote_)) {
        return base::Error::make("renegotiation is not supported");
      }
      if (d.type == SdpType::kAnswer && signaling_ != SignalingState::kHaveLocalOffer) {
        return base::Error::make("an answer needs a local offer");
      }
      auto parsed = sdp::parse(d.sdp);
      if (!parsed.ok()) return base::Error::wrap("invalid remote description", parsed.error());
      auto remote = sdp::readRemoteTransport(*parsed);
      if (!remote.ok()) return base::Error::wrap("invalid remote description", remote.error());
      if (d.type == SdpType::kAnswer && remote->setup != sdp::SetupRole::kActive &&
          remote->setup != sdp::SetupRole::kPassive) {
        return base::Error::make("invalid remote description: answer must be active or passive");
      }
      if (d.type == SdpType::kOffer) {
        if (remote->setup == sdp::SetupRole::kHoldConn) {
          return base::Error::make("invalid remote description: offer holds the connection");
        }
        if (auto err = ensureAgent(ice::Role::kControlled)) return err;
      }
      // Candidates are checked before anything changes.
      std::vector<ice::Candidate> candidates;
      for (const auto& line : remote->candidates) {
        auto c = ice::parseCandidate(line);
        if (!c.ok()) return base::Error::wrap("invalid remote description", c.error());
        candidates.push_back(std::move(*c));
      }
      agent_->setRemoteCredentials(remote->iceUfrag, remote->icePwd);
      for (auto& c : candidates) agent_->addRemoteCandidate(std::move(c));
      if (remote->endOfCandidates) agent_->endOfRemoteCandidates();
      remote_ = std::move(*remote);
      remoteDescription_ = std::move(*parsed);
      setSignaling(d.type == SdpType::kOffer ? SignalingState::kHaveRemoteOffer
                                             : SignalingState::kStable);
      debugLog("remote %s set", toString(d.type));
      if (signaling_ == SignalingState::kStable) setUpTransports();
      return {};
    });
  }

  base::Error addIceCandidate(const IceCandidateInit& init) {
    return onNetwork([&]() -> base::Error {
      if (closed_) return closedError();
      if (!remote_) return base::Error::make("remote description is not set");
      // Some stacks (pion) send an empty sdpMid beside the m-line index: no mid at all.
      if (init.sdpMid && !init.sdpMid->empty()) {
        if (*init.sdpMid != remote_->mid) return base::Error::make("unknown sdpMid");
      } else if (init.sdpMLineIndex && *init.sdpMLineIndex != remote_->mLineIndex) {
        return base::Error::make("unknown sdpMLineIndex");
      }
      if (init.candidate.empty()) {
        agent_->endOfRemoteCandidates();
        return {};
      }
      if (auto err = agent_->addRemoteCandidate(init.candidate)) {
        return base::Error::wrap("invalid ICE candidate", err);
      }
      return {};
    });
  }

  std::optional<SessionDescription> localDescription() const {
    std::lock_guard lock(descriptionMu_);
    if (!localSnapshot_) return std::nullopt;
    sdp::SessionDescription d = *localSnapshot_;
    size_t index = 0;
    for (size_t i = 0; i < d.media.size(); ++i) {
      if (sdp::isDataChannelSection(d.media[i]) && d.media[i].port != 0) index = i;
    }
    sdp::addCandidates(d, index, localCandidates_, gatheringComplete_);
    return SessionDescription{localSnapshotType_, sdp::serialize(d)};
  }

  PeerConnectionState connectionState() const { return publicState_.load(); }
  SignalingState signalingState() const {
    return closed_ ? SignalingState::kClosed : signalingPublic_.load();
  }
  std::optional<CandidatePair> selectedCandidatePair() const {
    std::lock_guard lock(pairMu_);
    return selected_;
  }

  void close() {
    if (closed_.exchange(true)) return;
    if (debugEnabled()) {
      // Process-wide counters: losses on the path show up here first.
      sctpstat st{};
      usrsctp_get_stat(&st);
      debugLog(
          "sctp packets in %u out %u, data chunks retransmitted %u (fast %u, %u timeouts), "
          "duplicates in %u",
          st.sctps_recvpackets, st.sctps_outpackets, st.sctps_sendretransdata,
          st.sctps_sendfastretrans, st.sctps_timodata, st.sctps_recvdupdata);
    }
    onNetwork([&] {
      if (dcm_) dcm_->closeAll();
      if (sctp_) sctp_->close();
      if (dtls_) dtls_->close();
      if (agent_) agent_->close();
      setSignaling(SignalingState::kClosed);
      updateState();
      return 0;
    });
  }

  template <class Fn>
  void setHandler(Fn& slot, Fn fn) {
    std::lock_guard lock(handlersMu_);
    slot = std::move(fn);
  }

  std::mutex handlersMu_;
  std::function<void(std::optional<IceCandidateInit>)> onLocalCandidate_;
  std::function<void(PeerConnectionState)> onState_;
  std::function<void(std::shared_ptr<DataChannel>)> onDataChannel_;
  std::function<void(const CandidatePair&)> onPair_;

 private:
  sdp::LocalTransport localTransport() const {
    return {ufrag_, password_, cert_->fingerprint(), kSctpPort, config_.maxMessageSize};
  }

  base::Error ensureAgent(ice::Role role) {
    if (agent_) return {};
    ice::AgentConfig ac;
    ac.servers = config_.iceServers;
    ac.policy = config_.iceTransportPolicy;
    ac.role = role;
    ac.localUfrag = ufrag_;
    ac.localPassword = password_;
    ac.resolver = config_.resolver;
    ac.interfaces = config_.interfaces;
    ac.timing = config_.iceTiming;
    ice::AgentCallbacks cb;
    // The agent calls these on the network thread and never after it is closed.
    cb.onLocalCandidate = [this](const ice::Candidate& c) { localCandidate(c); };
    cb.onGatheringDone = [this] { gatheringDone(); };
    cb.onStateChange = [this](ice::ConnectionState s) {
      debugLog("ice %s", std::string(ice::toString(s)).c_str());
      iceState_ = s;
      if (s == ice::ConnectionState::kConnected) startDtls();
      updateState();
    };
    cb.onSelectedPairChange = [this](const ice::SelectedPair& p) { selectedPair(p); };
    auto agent = ice::Agent::create(*io_, std::move(ac), std::move(cb));
    if (!agent.ok()) return agent.error();
    agent_ = std::move(*agent);
    return {};
  }

  std::pair<std::string, uint16_t> localMid() const {
    // Candidates belong to the data section: the offer's "0", or the answered section.
    if (local_) return {local_->mid, static_cast<uint16_t>(local_->mLineIndex)};
    return {"0", 0};
  }

  void localCandidate(const ice::Candidate& c) {
    debugLog("local candidate %s %s", std::string(ice::toString(c.type)).c_str(),
             c.transport.c_str());
    IceCandidateInit init;
    init.candidate = ice::formatCandidate(c);
    auto [mid, index] = localMid();
    init.sdpMid = mid;
    init.sdpMLineIndex = index;
    {
      std::lock_guard lock(descriptionMu_);
      localCandidates_.push_back(init.candidate);
    }
    emit([init](Impl& self) {
      auto h = self.handler(self.onLocalCandidate_);
      if (h) h(init);
    });
  }

  void gatheringDone() {
    {
      std::lock_guard lock(descriptionMu_);
      gatheringComplete_ = true;
    }
    emit([](Impl& self) {
      auto h = self.handler(self.onLocalCandidate_);
      if (h) h(std::nullopt);
    });
  }

  void selectedPair(const ice::SelectedPair& p) {
    CandidatePair pair = describePair(p);
    debugLog("selected pair %s/%s %s", pair.local.type.c_str(), pair.remote.type.c_str(),
             pair.local.protocol.c_str());
    {
      std::lock_guard lock(pairMu_);
      selected_ = pair;
    }
    emit([pair](Impl& self) {
      auto h = self.handler(self.onPair_);
      if (h) h(pair);
    });
  }

  // Both descriptions are in place: DTLS gets its role and the remote fingerprints.
  void setUpTransports() {
    if (dtls_ || !local_ || !remote_) return;
    bool client;
    if (localType_ == SdpType::kAnswer) {
      client = localSetup_ == sdp::SetupRole::kActive;
    } else {
      client = remote_->setup == sdp::SetupRole::kPassive;
    }
    dtlsRole_ = client ? dtls::Role::kClient : dtls::Role::kServer;
    dtls::Options opts;
    opts.role = dtlsRole_;
    opts.certificate = cert_;
    opts.remoteFingerprints = remote_->fingerprints;
    opts.handshakeTimeout = config_.dtlsHandshakeTimeout;
    dtls_ = std::make_unique<dtls::DtlsTransport>(*io_, *agent_, std::move(opts));
    dtls_->onStateChange([this](TransportState s, const base::Error& e) {
      debugLog("dtls %s %s", toString(s), e.text().c_str());
      dtlsState_ = s;
      if (s == TransportState::kConnected) startSctp();
      if (s == TransportState::kClosed && !closed_) {
        // The remote ended DTLS: nothing more can travel above it. What arrived just
        // before the close_notify (a channel's open, the abort) still counts: usrsctp has
        // it, but its read is only scheduled.
        if (sctp_) {
          sctp_->service();
          sctp_->close();
        }
        dcm_->closeAll();
      }
      updateState();
    });
    if (iceState_ == ice::ConnectionState::kConnected) startDtls();
  }

  void setSignaling(SignalingState s) {
    signaling_ = s;
    signalingPublic_ = s;
  }

  void startDtls() {
    if (!dtls_ || dtlsStarted_ || closed_) return;
    debugLog("dtls start as %s", dtlsRole_ == dtls::Role::kClient ? "client" : "server");
    dtlsStarted_ = true;
    (void)dtls_->start();  // fails only when started twice
  }

  void startSctp() {
    if (sctp_) return;
    sctp::Options opts;
    opts.localPort = kSctpPort;
    opts.remotePort = remote_->sctpPort;
    opts.sendBufferBytes = kSctpSendBuffer;
    opts.maxReceiveMessageBytes = config_.maxMessageSize;
    auto handlers = dcm_->handlers();
    handlers.state = [inner = handlers.state](TransportState s, const base::Error& e) {
      debugLog("sctp %s %s", toString(s), e.text().c_str());
      inner(s, e);
    };
    sctp_ = sctp::SctpTransport::create(*io_, *dtls_, opts, std::move(handlers));
    uint64_t limit = remote_->maxMessageSize == 0
                         ? uint64_t(kSctpSendBuffer)
                         : std::min<uint64_t>(remote_->maxMessageSize, kSctpSendBuffer);
    dcm_->bind(sctp_, dtlsRole_ == dtls::Role::kClient, limit);
    if (sctp_->start()) dcm_->closeAll();
  }

  void updateState() {
    auto s = deriveConnectionState(closed_, iceState_, dtlsState_);
    if (s == state_) return;
    state_ = s;
    publicState_ = s;
    emit([s](Impl& self) {
      auto h = self.handler(self.onState_);
      if (h) h(s);
    });
  }

  template <class Fn>
  Fn handler(const Fn& slot) {
    std::lock_guard lock(handlersMu_);
    return slot;
  }

  template <class Fn>
  void emit(Fn fn) {
    events_->post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  const Configuration config_;
  std::shared_ptr<boost::asio::io_context> io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::shared_ptr<CallbackExecutor> events_;
  struct RunState {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  std::shared_ptr<RunState> ran_ = std::make_shared<RunState>();
  std::thread thread_;
  const std::shared_ptr<const dtls::Certificate> cert_;
  const std::string ufrag_;
  const std::string password_;
  const uint64_t sessionId_;
  uint64_t version_ = 0;

  // Network thread only.
  std::unique_ptr<ice::Agent> agent_;
  std::unique_ptr<dtls::DtlsTransport> dtls_;
  std::shared_ptr<sctp::SctpTransport> sctp_;
  std::shared_ptr<DataChannelManager> dcm_;
  SignalingState signaling_ = SignalingState::kStable;
  std::optional<sdp::SessionDescription> localDescription_, remoteDescription_;
  std::optional<sdp::RemoteTransport> local_, remote_;
  SdpType localType_ = SdpType::kOffer;
  sdp::SetupRole localSetup_ = sdp::SetupRole::kActPass;
  dtls::Role dtlsRole_ = dtls::Role::kClient;
  bool gathering_ = false;
  bool dtlsStarted_ = false;
  ice::ConnectionState iceState_ = ice::ConnectionState::kNew;
  TransportState dtlsState_ = TransportState::kNew;
  PeerConnectionState state_ = PeerConnectionState::kNew;

  // Read from any thread.
  std::atomic<bool> closed_{false};
  std::atomic<PeerConnectionState> publicState_{PeerConnectionState::kNew};
  std::atomic<SignalingState> signalingPublic_{SignalingState::kStable};
  mutable std::mutex descriptionMu_;
  std::optional<sdp::SessionDescription> localSnapshot_;
  SdpType localSnapshotType_ = SdpType::kOffer;
  std::vector<std::string> localCandidates_;
  bool gatheringComplete_ = false;
  mutable std::mutex pairMu_;
  std::optional<CandidatePair> selected_;
};

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::create(Configuration config) {
  // Bringing usrsctp up takes a while; do it now rather than inside the connect.
  sctp::usrsctp::ensureInitialised();
  auto cert = dtls::Certificate::generate();
  if (!cert.ok()) return cert.error();
  auto impl = std::make_shared<Impl>(std::move(config), *cert);
  impl->startThread();
  return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
}

PeerConnection::~PeerConnection() {
  impl_->shutdown();
}

base::Result<std::shared_ptr<DataChannel>> PeerConnection::createDataChannel(std::string label,
                                                                             DataChannelInit init) {
  return impl_->createDataChannel(std::move(label), std::move(init));
}
base::Result<SessionDescription> PeerConnection::createOffer() {
  return impl_->createOffer();
}
base::Result<SessionDescription> PeerConnection::createAnswer() {
  return impl_->createAnswer();
}
base::Error PeerConnection::setLocalDescription(const SessionDescription& d) {
  return impl_->setLocalDescription(d);
}
base::Error PeerConnection::setRemoteDescription(const SessionDescription& d) {
  return impl_->setRemoteDescription(d);
}
base::Error PeerConnection::addIceCandidate(const IceCandidateInit& c) {
  return impl_->addIceCandidate(c);
}
std::optional<SessionDescription> PeerConnection::localDescription() const {
  return impl_->localDescription();
}
PeerConnectionState PeerConnection::connectionState() const {
  return impl_->connectionState();
}
SignalingState PeerConnection::signalingState() const {
  return impl_->signalingState();
}
std::optional<CandidatePair> PeerConnection::selectedCandidatePair() const {
  return impl_->selectedCandidatePair();
}
void PeerConnection::close() {
  impl_->close();
}

void PeerConnection::onLocalCandidate(std::function<void(std::optional<IceCandidateInit>)> fn) {
  impl_->setHandler(impl_->onLocalCandidate_, std::move(fn));
}
void PeerConnection::onConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  impl_->setHandler(impl_->onState_, std::move(fn));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  impl_->setHandler(impl_->onDataChannel_, std::move(fn));
}
void PeerConnection::onSelectedPairChange(std::function<void(const CandidatePair&)> fn) {
  impl_->setHandler(impl_->onPair_, std::move(fn));
}

}  // namespace rtc

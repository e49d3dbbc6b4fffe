#include "rtc/peer_connection/peer_connection.h"

#include <openssl/rand.h>
#include <usrsctp.h>

#include <atomic>
#include <mutex>

#include "rtc/datachannel/callback_executor.h"
#include "rtc/datachannel/data_channel_manager.h"
#include "rtc/datachannel/dcep.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/context.h"
#include "rtc/ice/credentials.h"
#include "rtc/peer_connection/debug_log.h"
#include "rtc/peer_connection/handler_registry.h"
#include "rtc/peer_connection/negotiation.h"
#include "rtc/peer_connection/network_thread.h"
#include "rtc/peer_connection/transport_chain.h"
#include "rtc/sctp/usrsctp_runtime.h"

namespace rtc {
namespace {

// How long a closed connection's network thread may take to finish its last writes.
constexpr auto kDrainTime = std::chrono::milliseconds(250);
// Streams for one channel of this side's own, whichever id its DTLS role gives it.
constexpr uint16_t kOwnChannelStreams = 2;

base::Error closedError() {
  return base::Error::make("peer connection is closed");
}

base::Error failedError() {
  return base::Error::make("peer connection has failed");
}

uint64_t randomSessionId() {
  uint64_t v = 0;
  RAND_bytes(reinterpret_cast<unsigned char*>(&v), sizeof v);
  return (v & 0x3fffffffffffffffULL) | 1;
}

void logSctpCounters() {
  if (!debugEnabled()) return;
  // Process-wide counters: losses on the path show up here first.
  sctpstat st{};
  usrsctp_get_stat(&st);
  debugLog(
      "sctp packets in %u out %u (SACKs %u), data chunks retransmitted %u (fast %u, %u "
      "timeouts), duplicates in %u",
      st.sctps_recvpackets, st.sctps_outpackets, st.sctps_sendsacks, st.sctps_sendretransdata,
      st.sctps_sendfastretrans, st.sctps_timodata, st.sctps_recvdupdata);
}

}  // namespace

// The facade's state: the network thread, the negotiation and the transport chain that
// run on it, and the events that leave it for the callback executor.
class PeerConnection::Impl : public std::enable_shared_from_this<Impl> {
 public:
  Impl(Configuration config, std::shared_ptr<const dtls::Context> dtlsContext)
      : config_(std::move(config)),
        dtlsContext_(std::move(dtlsContext)),
        ufrag_(ice::generateUfrag()),
        password_(ice::generatePassword()),
        events_(std::make_shared<CallbackExecutor>()),
        negotiation_(
            sdp::LocalTransport{ufrag_, password_, dtlsContext_->certificate()->fingerprint(),
                                TransportChain::kSctpPort, config_.maxMessageSize},
            randomSessionId()) {}

  // Builds the chain and starts the network thread; the channels hold the self weakly.
  void start() {
    DataChannelManager::RemoteChannelHandler onRemote;
    if (config_.acceptRemoteChannels) {
      onRemote = [weak = weak_from_this()](std::shared_ptr<DataChannel> ch) {
        // Already on the callback executor.
        auto self = weak.lock();
        if (!self) return;
        if (auto h = self->handlers_.dataChannel()) h(std::move(ch));
      };
    }
    channels_ =
        std::make_shared<DataChannelManager>(network_.sharedIo(), events_, std::move(onRemote));
    TransportChain::Options options;
    options.ice.servers = config_.iceServers;
    options.ice.policy = config_.iceTransportPolicy;
    options.ice.localUfrag = ufrag_;
    options.ice.localPassword = password_;
    options.ice.resolver = config_.resolver;
    options.ice.interfaces = config_.interfaces;
    options.ice.timing = config_.iceTiming;
    options.ice.muteChecks = config_.iceMuteChecks;
    options.dtlsContext = dtlsContext_;
    options.dtlsHandshakeTimeout = config_.dtlsHandshakeTimeout;
    options.maxMessageSize = config_.maxMessageSize;
    options.sctpInboundStreams =
        config_.acceptRemoteChannels ? sctp::kMaxStreams : kOwnChannelStreams;
    TransportChain::Events chainEvents;
    // The chain calls these on the network thread and never after it is closed.
    chainEvents.localCandidate = [this](const ice::Candidate& c) { localCandidate(c); };
    chainEvents.gatheringDone = [this] { gatheringDone(); };
    chainEvents.selectedPair = [this](const ice::SelectedPair& p) { selectedPair(p); };
    chainEvents.stateChanged = [this] { updateState(); };
    chain_ = std::make_unique<TransportChain>(network_.io(), std::move(options), channels_, closed_,
                                              std::move(chainEvents));
    // A handler that threw, here or on the callback executor, lost work the connection
    // needed: it fails.
    events_->onFailure([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->fail();
    });
    // Events come from the network thread only: once its loop has ended, the callback
    // executor's thread may end too after delivering the last of them.
    network_.start([events = events_] { events->release(); },
                   [weak = weak_from_this()] {
                     if (auto self = weak.lock()) self->fail();
                   });
  }

  // Stops the network thread after closing; drops undelivered events.
  void shutdown() {
    close();
    // Once closed, the network thread runs out of work by itself after the last writes
    // (the end of a TURN stream, say) have gone out; give it a moment before stopping it.
    network_.stop(kDrainTime);
    events_->shutdown();
  }

  HandlerRegistry& handlers() { return handlers_; }

  // ---- API, each on the network thread ---------------------------------------------

  base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string label,
                                                               DataChannelInit init) {
    if (closed_) return closedError();
    if (failed_) return failedError();
    if (label.size() > dcep::kMaxLabelBytes || init.protocol.size() > dcep::kMaxProtocolBytes) {
      return base::Error::make("data channel label or protocol is too long");
    }
    auto ch = std::make_shared<DataChannel>(std::move(label), std::move(init), network_.sharedIo(),
                                            events_);
    network_.post([channels = channels_, ch] { channels->add(ch); });
    return ch;
  }

  base::Result<SessionDescription> createOffer() {
    return network_.call([&]() -> base::Result<SessionDescription> {
      if (closed_) return closedError();
      return negotiation_.createOffer();
    });
  }

  base::Result<SessionDescription> createAnswer() {
    return network_.call([&]() -> base::Result<SessionDescription> {
      if (closed_) return closedError();
      return negotiation_.createAnswer();
    });
  }

  base::Error setLocalDescription(const SessionDescription& d) {
    return network_.call([&]() -> base::Error {
      if (closed_) return closedError();
      if (failed_) return failedError();
      auto checked = negotiation_.checkLocal(d);
      if (!checked.ok()) return checked.error();
      if (d.type == SdpType::kOffer) {
        if (auto err = chain_->ensureAgent(ice::Role::kControlling)) return err;
      }
      negotiation_.applyLocal(std::move(*checked));
      chain_->gather();
      debugLog("local %s set", toString(d.type));
      setUpTransports();
      return {};
    });
  }

  base::Error setRemoteDescription(const SessionDescription& d) {
    return network_.call([&]() -> base::Error {
      if (closed_) return closedError();
      if (failed_) return failedError();
      auto checked = negotiation_.checkRemote(d);
      if (!checked.ok()) return checked.error();
      if (d.type == SdpType::kOffer) {
        if (auto err = chain_->ensureAgent(ice::Role::kControlled)) return err;
      }
      if (auto err = chain_->setRemote(checked->transport)) return err;
      negotiation_.applyRemote(std::move(*checked));
      debugLog("remote %s set", toString(d.type));
      setUpTransports();
      return {};
    });
  }

  base::Error addIceCandidate(const IceCandidateInit& init) {
    return network_.call([&]() -> base::Error {
      if (closed_) return closedError();
      if (auto err = negotiation_.checkCandidateSection(init)) return err;
      if (init.candidate.empty()) {
        chain_->endOfRemoteCandidates();
        return {};
      }
      return chain_->addRemoteCandidate(init.candidate);
    });
  }

  std::optional<SessionDescription> localDescription() const {
    return negotiation_.localDescription();
  }
  PeerConnectionState connectionState() const { return publicState_.load(); }
  SignalingState signalingState() const {
    return closed_ ? SignalingState::kClosed : negotiation_.signalingState();
  }
  std::optional<CandidatePair> selectedCandidatePair() const {
    std::lock_guard lock(pairMu_);
    return selected_;
  }

  void close() {
    if (closed_.exchange(true)) return;
    logSctpCounters();
    network_.call([&] {
      chain_->close();
      negotiation_.close();
      updateState();
      return 0;
    });
    // Nothing new starts on a closed connection: the network thread ends once the last
    // writes are out, rather than when the connection is destroyed.
    network_.release();
  }

  // Fails the connection from any thread: the transports close, the state becomes failed.
  void fail() {
    if (failed_.exchange(true) || closed_) return;
    auto body = [weak = weak_from_this()] {
      auto self = weak.lock();
      if (!self || self->closed_) return;
      self->chain_->close();
      self->updateState();
    };
    if (network_.inThread()) {
      body();
    } else {
      network_.post(std::move(body));
    }
  }

  void abortAssociation() {
    if (closed_) return;
    network_.call([&] {
      chain_->abortAssociation();
      return 0;
    });
  }

 private:
  void setUpTransports() {
    if (auto role = negotiation_.dtlsRole()) chain_->setUp(*role, *negotiation_.remote());
  }

  void localCandidate(const ice::Candidate& c) {
    debugLog("local candidate %s %s", std::string(ice::toString(c.type)).c_str(),
             c.transport.c_str());
    IceCandidateInit init;
    init.candidate = ice::formatCandidate(c);
    auto [mid, index] = negotiation_.localSection();
    init.sdpMid = mid;
    init.sdpMLineIndex = index;
    negotiation_.addLocalCandidate(init.candidate);
    emit([init](Impl& self) {
      if (auto h = self.handlers_.localCandidate()) h(init);
    });
  }

  void gatheringDone() {
    negotiation_.gatheringComplete();
    emit([](Impl& self) {
      if (auto h = self.handlers_.localCandidate()) h(std::nullopt);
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
      if (auto h = self.handlers_.pair()) h(pair);
    });
  }

  void updateState() {
    auto s = failed_ && !closed_ ? PeerConnectionState::kFailed : chain_->connectionState(closed_);
    if (s == state_) return;
    state_ = s;
    publicState_ = s;
    emit([s](Impl& self) {
      if (auto h = self.handlers_.state()) h(s);
    });
  }

  template <class Fn>
  void emit(Fn fn) {
    events_->post([weak = weak_from_this(), fn = std::move(fn)]() mutable {
      if (auto self = weak.lock()) fn(*self);
    });
  }

  const Configuration config_;
  const std::shared_ptr<const dtls::Context> dtlsContext_;
  const std::string ufrag_;
  const std::string password_;
  // Declared before what runs on it: destroyed after it.
  NetworkThread network_;
  std::shared_ptr<CallbackExecutor> events_;
  HandlerRegistry handlers_;
  std::atomic<bool> closed_{false};
  std::atomic<bool> failed_{false};

  // Network thread only, but for the negotiation's snapshots.
  Negotiation negotiation_;
  std::unique_ptr<TransportChain> chain_;
  // Released before the chain, which takes down SCTP before DTLS.
  std::shared_ptr<DataChannelManager> channels_;
  PeerConnectionState state_ = PeerConnectionState::kNew;

  // Read from any thread.
  std::atomic<PeerConnectionState> publicState_{PeerConnectionState::kNew};
  mutable std::mutex pairMu_;
  std::optional<CandidatePair> selected_;
};

base::Result<std::unique_ptr<PeerConnection>> PeerConnection::create(Configuration config) {
  // Bringing usrsctp up takes a while; do it now rather than inside the connect.
  sctp::usrsctp::ensureInitialised();
  auto cert = dtls::Certificate::generate();
  if (!cert.ok()) return cert.error();
  // Like the key, the DTLS context is ready before any description is.
  auto context = dtls::Context::create(*cert);
  if (!context.ok()) return context.error();
  // Its threads may fail to start: an error like any other, not an exception.
  try {
    auto impl = std::make_shared<Impl>(std::move(config), *context);
    impl->start();
    return std::unique_ptr<PeerConnection>(new PeerConnection(std::move(impl)));
  } catch (const std::exception& e) {
    return base::Error::make(std::string("peer connection could not start: ") + e.what());
  }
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

void PeerConnection::abortAssociation() {
  impl_->abortAssociation();
}

void PeerConnection::onLocalCandidate(std::function<void(std::optional<IceCandidateInit>)> fn) {
  impl_->handlers().setLocalCandidate(std::move(fn));
}
void PeerConnection::onConnectionStateChange(std::function<void(PeerConnectionState)> fn) {
  impl_->handlers().setState(std::move(fn));
}
void PeerConnection::onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn) {
  impl_->handlers().setDataChannel(std::move(fn));
}
void PeerConnection::onSelectedPairChange(std::function<void(const CandidatePair&)> fn) {
  impl_->handlers().setPair(std::move(fn));
}

}  // namespace rtc

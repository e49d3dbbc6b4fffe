#include "rtc/peer_connection/transport_chain.h"

#include <algorithm>
#include <vector>

#include <boost/asio/post.hpp>

#include "rtc/peer_connection/connection_state.h"
#include "rtc/peer_connection/debug_log.h"

namespace rtc {

namespace {

// usrsctp takes a whole message into its send buffer at once, which bounds what we send
// when the remote sets no limit of its own.
constexpr int kSctpSendBuffer = 1 << 20;
// The datagram a path is probed with: the most a 1500-byte link carries as UDP over IPv6
// (less 40 and 8 bytes of headers; ICE takes off a TURN wrapping where the path is relayed).
// Until a probe is answered, SCTP packets keep to the size every path is assumed to take.
constexpr uint16_t kProbedDatagram = 1500 - 40 - 8;
constexpr uint16_t kBaseSctpPacket = sctp::Options{}.mtu;

}  // namespace

TransportChain::TransportChain(boost::asio::io_context& io, Options options,
                               std::shared_ptr<DataChannelManager> channels,
                               const std::atomic<bool>& closed, Events events)
    : io_(io),
      options_(std::move(options)),
      closed_(closed),
      events_(std::move(events)),
      channels_(std::move(channels)) {}

base::Error TransportChain::ensureAgent(ice::Role role) {
  if (agent_) return {};
  ice::AgentConfig config = options_.ice;
  config.role = role;
  config.mtuProbeBytes = kProbedDatagram;
  ice::AgentCallbacks cb;
  // The agent calls these on the network thread and never after it is closed.
  cb.onLocalCandidate = [this](const ice::Candidate& c) { events_.localCandidate(c); };
  cb.onGatheringDone = [this] { events_.gatheringDone(); };
  cb.onStateChange = [this](ice::ConnectionState s) { iceStateChanged(s); };
  cb.onSelectedPairChange = [this](const ice::SelectedPair& p) { events_.selectedPair(p); };
  cb.onPathMtuProbed = [this](uint16_t bytes, bool carried) { pathMtuProbed(bytes, carried); };
  auto agent = ice::Agent::create(io_, std::move(config), std::move(cb));
  if (!agent.ok()) return agent.error();
  agent_ = std::move(*agent);
  return {};
}

void TransportChain::gather() {
  if (gathering_) return;
  gathering_ = true;
  agent_->gather();
}

base::Error TransportChain::setRemote(const sdp::RemoteTransport& remote) {
  // Candidates are checked before anything changes.
  std::vector<ice::Candidate> candidates;
  for (const auto& line : remote.candidates) {
    auto c = ice::parseCandidate(line);
    if (!c.ok()) return base::Error::wrap("invalid remote description", c.error());
    candidates.push_back(std::move(*c));
  }
  agent_->setRemoteCredentials(remote.iceUfrag, remote.icePwd);
  for (auto& c : candidates) agent_->addRemoteCandidate(std::move(c));
  if (remote.endOfCandidates) agent_->endOfRemoteCandidates();
  return {};
}

base::Error TransportChain::addRemoteCandidate(const std::string& candidate) {
  if (auto err = agent_->addRemoteCandidate(candidate)) {
    return base::Error::wrap("invalid ICE candidate", err);
  }
  return {};
}

void TransportChain::endOfRemoteCandidates() {
  agent_->endOfRemoteCandidates();
}

void TransportChain::setUp(dtls::Role role, const sdp::RemoteTransport& remote) {
  if (dtls_) return;
  dtlsRole_ = role;
  remoteSctpPort_ = remote.sctpPort;
  remoteMaxMessageSize_ = remote.maxMessageSize;
  dtls::Options opts;
  opts.role = role;
  opts.certificate = options_.dtlsContext->certificate();
  opts.context = options_.dtlsContext;
  opts.remoteFingerprints = remote.fingerprints;
  opts.handshakeTimeout = options_.dtlsHandshakeTimeout;
  dtls_ = std::make_unique<dtls::DtlsTransport>(io_, *agent_, std::move(opts));
  dtls_->onStateChange([this](TransportState s, const base::Error& e) { dtlsStateChanged(s, e); });
  if (iceState_ == ice::ConnectionState::kConnected) startDtls();
}

void TransportChain::close() {
  channels_->closeAll();
  if (sctp_) sctp_->close();
  if (dtls_) dtls_->close();
  if (agent_) agent_->close();
}

void TransportChain::abortAssociation() {
  if (sctp_) sctp_->close();  // with SO_LINGER 0 the close is an ABORT
}

PeerConnectionState TransportChain::connectionState(bool closed) const {
  return deriveConnectionState(closed, iceState_, dtlsState_);
}

void TransportChain::iceStateChanged(ice::ConnectionState state) {
  debugLog("ice %s", std::string(ice::toString(state)).c_str());
  iceState_ = state;
  if (state == ice::ConnectionState::kConnected) startDtls();
  events_.stateChanged();
}

void TransportChain::dtlsStateChanged(TransportState state, const base::Error& error) {
  debugLog("dtls %s %s", toString(state), error.text().c_str());
  dtlsState_ = state;
  if (state == TransportState::kConnected) startSctp();
  if (state == TransportState::kClosed && !closed_) {
    // The remote ended DTLS: nothing more can travel above it. What arrived just before
    // the close_notify (a channel's open, the abort) still counts: usrsctp has it, but
    // its read is only scheduled.
    if (sctp_) {
      sctp_->service();
      sctp_->close();
    }
    channels_->closeAll();
  }
  events_.stateChanged();
}

void TransportChain::startDtls() {
  if (!dtls_ || dtlsStarted_ || closed_) return;
  debugLog("dtls start as %s", dtlsRole_ == dtls::Role::kClient ? "client" : "server");
  dtlsStarted_ = true;
  (void)dtls_->start();  // fails only when started twice
  // The SCTP socket's setup takes a good part of a millisecond: done here, it runs while
  // DTLS waits for the peer's flight instead of after the handshake, ahead of the INIT.
  makeSctp();
  boost::asio::post(io_, [weak = std::weak_ptr(sctp_)] {
    if (auto sctp = weak.lock()) (void)sctp->prepare();  // start() retries on failure
  });
}

void TransportChain::makeSctp() {
  if (sctp_) return;
  sctp::Options opts;
  opts.localPort = kSctpPort;
  opts.remotePort = remoteSctpPort_;
  opts.sendBufferBytes = kSctpSendBuffer;
  opts.maxReceiveMessageBytes = options_.maxMessageSize;
  opts.inboundStreams = options_.sctpInboundStreams;
  auto handlers = channels_->handlers();
  handlers.state = [inner = handlers.state](TransportState s, const base::Error& e) {
    debugLog("sctp %s %s", toString(s), e.text().c_str());
    inner(s, e);
  };
  sctp_ = sctp::SctpTransport::create(io_, *dtls_, opts, std::move(handlers));
}

void TransportChain::startSctp() {
  if (sctpStarted_) return;
  sctpStarted_ = true;
  makeSctp();
  uint64_t limit = remoteMaxMessageSize_ == 0
                       ? uint64_t(kSctpSendBuffer)
                       : std::min<uint64_t>(remoteMaxMessageSize_, kSctpSendBuffer);
  sizeSctpPackets();
  channels_->bind(sctp_, dtlsRole_ == dtls::Role::kClient, limit);
  if (sctp_->start()) channels_->closeAll();
}

void TransportChain::pathMtuProbed(uint16_t datagram, bool carried) {
  debugLog("path %s datagrams of %u bytes", carried ? "carries" : "lost", datagram);
  probedDatagram_ = carried ? datagram : 0;
  if (sctpStarted_) sizeSctpPackets();
}

// Larger packets once a probe showed the path takes them and DTLS has chosen its cipher
// (which sets a record's overhead); SCTP only starts with them, so a later answer leaves
// the size as it is, while a path that later loses them brings it back down.
void TransportChain::sizeSctpPackets() {
  if (!sctp_) return;
  uint16_t packet = kBaseSctpPacket;
  if (probedDatagram_ != 0) {
    const size_t payload = dtls_->payloadFor(probedDatagram_) & ~size_t{3};
    packet = static_cast<uint16_t>(
        std::clamp<size_t>(payload, kBaseSctpPacket, sctp::SctpTransport::kLargestPathMtu));
  }
  sctp_->setPathMtu(packet);
  debugLog("sctp packets up to %u bytes", sctp_->pathMtu());
}

}  // namespace rtc

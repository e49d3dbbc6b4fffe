// ICE below DTLS below SCTP for one peer connection, on its network thread. The agent is
// made once a description fixes the ICE role, DTLS once both descriptions are set (it
// starts when ICE connects), SCTP when DTLS starts (it connects once DTLS has), and the
// DataChannels ride on SCTP.
// close() takes the chain down from the top.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include <boost/asio/io_context.hpp>

#include "base/result.h"
#include "rtc/datachannel/data_channel_manager.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/context.h"
#include "rtc/dtls/dtls_transport.h"
#include "rtc/ice/agent.h"
#include "rtc/peer_connection/types.h"
#include "rtc/sctp/sctp_transport.h"
#include "rtc/sdp/data_session.h"
#include "rtc/transport.h"

namespace rtc {

class TransportChain {
 public:
  // This side's SCTP port, as its descriptions announce it.
  static constexpr uint16_t kSctpPort = 5000;

  struct Options {
    ice::AgentConfig ice;                              // the role is set when the agent is made
    std::shared_ptr<const dtls::Context> dtlsContext;  // with the local certificate
    std::chrono::milliseconds dtlsHandshakeTimeout{10000};
    uint64_t maxMessageSize = 262144;  // largest incoming message
    uint16_t sctpInboundStreams = sctp::kMaxStreams;
  };
  // Called on the network thread, never after close().
  struct Events {
    std::function<void(const ice::Candidate&)> localCandidate;
    std::function<void()> gatheringDone;
    std::function<void(const ice::SelectedPair&)> selectedPair;
    std::function<void()> stateChanged;  // ICE or DTLS moved
  };

  // `closed` is the connection's flag: set from any thread before close() runs here, it
  // keeps a late DTLS close from tearing down what close() is about to.
  TransportChain(boost::asio::io_context& io, Options options,
                 std::shared_ptr<DataChannelManager> channels, const std::atomic<bool>& closed,
                 Events events);
  TransportChain(const TransportChain&) = delete;
  TransportChain& operator=(const TransportChain&) = delete;

  base::Error ensureAgent(ice::Role role);
  // Starts gathering once; the agent must exist.
  void gather();
  // The remote's credentials and candidates; nothing changes when a candidate is invalid.
  base::Error setRemote(const sdp::RemoteTransport& remote);
  base::Error addRemoteCandidate(const std::string& candidate);
  void endOfRemoteCandidates();
  // Both descriptions are in place: DTLS gets its role and the remote's fingerprints, SCTP
  // the remote's port and message size for later. Once only.
  void setUp(dtls::Role role, const sdp::RemoteTransport& remote);
  void close();
  // Aborts the SCTP association alone; the channels see no event.
  void abortAssociation();

  PeerConnectionState connectionState(bool closed) const;

 private:
  void iceStateChanged(ice::ConnectionState state);
  void dtlsStateChanged(TransportState state, const base::Error& error);
  void startDtls();
  void makeSctp();
  void startSctp();
  void pathMtuProbed(uint16_t datagram, bool carried);
  void sizeSctpPackets();

  boost::asio::io_context& io_;
  const Options options_;
  const std::atomic<bool>& closed_;
  Events events_;
  ice::ConnectionState iceState_ = ice::ConnectionState::kNew;
  TransportState dtlsState_ = TransportState::kNew;
  dtls::Role dtlsRole_ = dtls::Role::kClient;
  bool gathering_ = false;
  bool dtlsStarted_ = false;
  bool sctpStarted_ = false;
  uint16_t remoteSctpPort_ = 5000;
  uint16_t probedDatagram_ = 0;  // a datagram size the selected pair was seen to carry
  uint64_t remoteMaxMessageSize_ = 0;

  // Destroyed from the top: the channels and SCTP before the DTLS they use, DTLS before ICE.
  std::unique_ptr<ice::Agent> agent_;
  std::unique_ptr<dtls::DtlsTransport> dtls_;
  std::shared_ptr<sctp::SctpTransport> sctp_;
  std::shared_ptr<DataChannelManager> channels_;
};

}  // namespace rtc

// A data-only peer connection modelled on the W3C RTCPeerConnection: ICE, DTLS and SCTP
// chained on one network thread that the connection owns, DataChannels on top. Every
// method may be called from any thread; events arrive on a serial callback executor,
// never on the network thread, so a handler may block or call close(). close() is
// idempotent, also from inside a handler.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "rtc/datachannel/data_channel.h"
#include "rtc/peer_connection/types.h"

namespace rtc {

class PeerConnection {
 public:
  // Makes the connection with a fresh certificate; nothing touches the network until a
  // description is set.
  static base::Result<std::unique_ptr<PeerConnection>> create(Configuration config);
  // Closes the connection, stops its network thread and drops undelivered events.
  ~PeerConnection();
  PeerConnection(const PeerConnection&) = delete;
  PeerConnection& operator=(const PeerConnection&) = delete;

  // Fails for a label or protocol over 1 KiB (dcep::kMaxLabelBytes).
  base::Result<std::shared_ptr<DataChannel>> createDataChannel(std::string label,
                                                               DataChannelInit init = {});
  base::Result<SessionDescription> createOffer();
  base::Result<SessionDescription> createAnswer();
  // Setting the local description starts gathering candidates.
  base::Error setLocalDescription(const SessionDescription& description);
  base::Error setRemoteDescription(const SessionDescription& description);
  base::Error addIceCandidate(const IceCandidateInit& candidate);

  // The local description with the candidates gathered so far.
  std::optional<SessionDescription> localDescription() const;
  PeerConnectionState connectionState() const;
  SignalingState signalingState() const;
  std::optional<CandidatePair> selectedCandidatePair() const;

  void close();
  // Sends an SCTP ABORT and leaves DTLS and ICE up, as a peer whose SCTP stack gave up would
  // (fault injection: the device simulator's).
  void abortAssociation();

  // Handlers; set them before the events can happen.
  // A gathered candidate, or nullopt once gathering is complete.
  void onLocalCandidate(std::function<void(std::optional<IceCandidateInit>)> fn);
  void onConnectionStateChange(std::function<void(PeerConnectionState)> fn);
  // A channel the remote opened; its own open event follows.
  void onDataChannel(std::function<void(std::shared_ptr<DataChannel>)> fn);
  void onSelectedPairChange(std::function<void(const CandidatePair&)> fn);

  class Impl;

 private:
  explicit PeerConnection(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace rtc

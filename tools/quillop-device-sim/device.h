// The device: our WebRTC stack as the answering side of one session. It answers the
// offer that arrives through the gateway, trickles its candidates, reports the pair its own
// ICE agent selected in "path" frames and serves the HTTP tunnel on the DataChannel. The
// ticket's transport policy holds on this side too: a TURN_ONLY session gathers relay
// candidates only, with TURN credentials minted for the device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "base/result.h"
#include "rtc/peer_connection/peer_connection.h"
#include "tools/quillop-device-sim/event_log.h"
#include "tools/quillop-device-sim/streams.h"
#include "tools/quillop-device-sim/tunnel.h"

namespace devsim {

struct DeviceSettings {
  std::vector<std::string> addresses;  // host candidate addresses; all interfaces when empty
  std::string forwardTo;
};

// How the device reaches its signaling connection; each call may come from any thread.
struct SignalLinks {
  std::function<void(std::string)> send;             // one text message
  std::function<void(std::string)> sendBinary;       // one binary message
  std::function<void(uint16_t, std::string)> close;  // closing handshake
  std::function<void()> drop;                        // cut the connection, no close frame
};

class DeviceSession : public std::enable_shared_from_this<DeviceSession> {
 public:
  // Everything the session does runs on `io`'s thread.
  static base::Result<std::shared_ptr<DeviceSession>> create(boost::asio::io_context& io,
                                                             StreamGrant grant,
                                                             const DeviceSettings& settings,
                                                             EventLog& log, SignalLinks links);
  ~DeviceSession();

  // One message from the client; on the io thread.
  void onSignal(std::string_view message);
  // Closes the peer connection and the tunnel; idempotent; on the io thread.
  void stop();
  bool running() const { return !stopped_; }

 private:
  DeviceSession(boost::asio::io_context& io, StreamGrant grant, const DeviceSettings& settings,
                EventLog& log, SignalLinks links);
  void installCallbacks();
  void attachTunnel(std::shared_ptr<Tunnel> tunnel, std::shared_ptr<rtc::DataChannel> channel);

  void handleOffer(const std::string& sdp);
  void localCandidate(const rtc::IceCandidateInit& candidate);
  void sendCandidate(const rtc::IceCandidateInit& candidate);
  void selectedPair(const rtc::CandidatePair& pair);
  void stateChanged(rtc::PeerConnectionState state);
  void channelOpened(const std::string& label);
  void sendPath(const rtc::CandidatePair& pair);
  // The ticket's strike fault, now.
  void strike();
  void fault(std::string_view what);
  void log(const std::string& event, base::json::Value fields = base::json::Value::object({}));

  boost::asio::io_context& io_;
  const StreamGrant grant_;
  const DeviceSettings settings_;
  EventLog& log_;
  const SignalLinks links_;
  std::unique_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<std::atomic<bool>> muteChecks_;  // read by the ICE agent

  // io thread only.
  bool offerSeen_ = false;
  bool answerSent_ = false;
  bool pathSent_ = false;
  bool stopped_ = false;
  std::vector<rtc::IceCandidateInit> queuedCandidates_;
  std::string mid_ = "0";
  std::shared_ptr<Tunnel> tunnel_;
  std::shared_ptr<rtc::DataChannel> channel_;
  std::string heldAnswer_;  // candidates-first: sent after the first candidate
};

// `sdp` without its a=candidate and a=end-of-candidates lines.
std::string withoutCandidates(std::string_view sdp);

}  // namespace devsim

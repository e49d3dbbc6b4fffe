// A small client for the simulator, built like the sidecar's session on our own parts: the
// signaling WebSocket, a peer connection that offers, and the tunnel frames. It stops short of
// the sidecar's policy checks, so a test can look at what the gateway and device do.
#pragma once

#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "p2pcore/signaling/frames.h"
#include "p2pcore/tunnel/frames.h"
#include "rtc/peer_connection/peer_connection.h"
#include "signaling/websocket.h"

namespace devsim::testing {

using namespace std::chrono_literals;

// What the client needs from a minted connect line.
struct ClientTicket {
  std::string signalingUrl;
  std::string connectToken;
  std::string policy;
  std::vector<rtc::ice::IceServer> iceServers;
};
base::Result<ClientTicket> readConnectLine(const std::string& line);

struct TunnelResponse {
  int status = 0;
  p2pcore::HeaderMap headers;
  std::string body;
  std::string errorCode;
};

class SimClient {
 public:
  // Dials the ticket's signaling URL offering these subprotocols (by default the signaling
  // one, then the token one).
  static base::Result<std::unique_ptr<SimClient>> dial(
      const ClientTicket& ticket, std::optional<std::vector<std::string>> subprotocols = {});
  ~SimClient();

  const std::string& selectedSubprotocol() const { return ws_->selectedSubprotocol(); }

  // Creates the DataChannel, sends the offer and trickles candidates; answers and candidates
  // from the gateway are applied as they come.
  base::Error offer();
  // The DataChannel is open and a "path" frame has come.
  bool waitConnected(std::chrono::milliseconds limit = 15s);
  // The first frame of this type received so far, waiting up to `limit`.
  std::optional<p2pcore::SignalFrame> waitFrame(const std::string& type,
                                                std::chrono::milliseconds limit = 10s);
  // The signaling connection has ended (read failed).
  bool waitEnded(std::chrono::milliseconds limit = 10s);

  base::Result<TunnelResponse> request(const std::string& method, const std::string& path,
                                       const std::string& body = "",
                                       std::chrono::milliseconds limit = 20s);

  base::Error sendSignal(const p2pcore::SignalFrame& frame);
  void close(uint16_t code, const std::string& reason) { ws_->close(code, reason); }

 private:
  SimClient(ClientTicket ticket, std::unique_ptr<signaling::WebSocket> ws);
  void readLoop();
  void handleFrame(const p2pcore::SignalFrame& frame);
  void onLocalCandidate(const rtc::IceCandidateInit& c);
  void onTunnelMessage(std::vector<uint8_t>&& data);

  const ClientTicket ticket_;
  std::unique_ptr<signaling::WebSocket> ws_;
  base::ContextPtr ctx_;
  std::function<void()> cancel_;
  std::unique_ptr<rtc::PeerConnection> pc_;
  std::shared_ptr<rtc::DataChannel> channel_;
  std::thread reader_;

  std::mutex writeMu_;
  bool offerSent_ = false;
  std::vector<rtc::IceCandidateInit> early_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<p2pcore::SignalFrame> frames_;
  bool ended_ = false;
  bool open_ = false;
  std::map<std::string, TunnelResponse> responses_;
  std::map<std::string, bool> finished_;
};

}  // namespace devsim::testing

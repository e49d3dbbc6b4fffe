/*
 * Drives one simulated client session for tests. It parses a minted connect line into a
 * ClientTicket, dials the ticket's signaling WebSocket, offers a peer connection with one
 * DataChannel, and carries HTTP requests over that channel as tunnel frames. A reader thread
 * started in dial decodes each signaling frame and applies answers and candidates to the peer
 * connection. It then records the frame under mu_, so waitConnected, waitFrame and waitEnded can
 * wake on cv_. writeMu_ orders writes so the offer leaves before any trickled candidate, and
 * tunnel responses are gathered per request id until request sees them finished.
 */
#include "tests/device_sim/sim_client.h"

#include "base/base64.h"
#include "base/crypto.h"
#include "base/json.h"
#include "tests/signaling/proxies.h"

namespace devsim::testing {
namespace {

namespace json = base::json;

constexpr const char* kLabel = "quillop.p2p-http.v1";
// Largest request body sent in one frame; bigger bodies are split into pieces of this size.
constexpr size_t kChunk = 32768;

// The client's host candidates come from peer-a's address only, the device's from peer-b's.
class PeerAInterfaces final : public rtc::ice::InterfaceEnumerator {
 public:
  // Filters the system interfaces down to the single client address, so host candidates come only
  // from it; an enumeration error is passed through unchanged.
  base::Result<std::vector<rtc::ice::NetworkAddress>> enumerate() override {
    auto all = rtc::ice::systemInterfaces()->enumerate();
    if (!all.ok()) return all;
    std::vector<rtc::ice::NetworkAddress> out;
    for (auto& a : *all) {
      if (a.address.to_string() == "198.51.100.10") out.push_back(a);
    }
    return out;
  }
};

// JSON shapes of the connect line; fields() names each member for json::read.
struct WireIceServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;
  template <class F>
  void fields(F& f) {
    f("urls", urls);
    f("username", username);
    f("credential", credential);
  }
};

struct WireTicket {
  std::string signalingUrl;
  std::string connectToken;
  std::string transportPolicy;
  std::vector<WireIceServer> iceServers;
  template <class F>
  void fields(F& f) {
    f("signaling_url", signalingUrl);
    f("connect_token", connectToken);
    f("transport_policy", transportPolicy);
    f("ice_servers", iceServers);
  }
};

// The outer line holds the ticket as a JSON string, not a nested object.
struct WireLine {
  std::string ticket;
  template <class F>
  void fields(F& f) {
    f("ticket", ticket);
  }
};

// Each random byte becomes two lowercase hex digits, so an id is 32 characters long.
std::string requestId() {
  auto raw = base::crypto::randomBytes(16);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw.ok() ? *raw : std::string(16, '\0')) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 15]);
  }
  return out;
}

}  // namespace

base::Result<ClientTicket> readConnectLine(const std::string& line) {
  WireLine l;
  // Two reads: first the outer line, then the ticket text it carries; either failure is returned
  // as is.
  if (auto err = json::read(line, l)) return err;
  WireTicket t;
  if (auto err = json::read(l.ticket, t)) return err;
  ClientTicket c{t.signalingUrl, t.connectToken, t.transportPolicy, {}};
  for (auto& s : t.iceServers) c.iceServers.push_back({s.urls, s.username, s.credential});
  return c;
}

SimClient::SimClient(ClientTicket ticket, std::unique_ptr<signaling::WebSocket> ws)
    : ticket_(std::move(ticket)), ws_(std::move(ws)) {
  // ctx_ is cancelled in the destructor to stop the reader's blocking read.
  std::tie(ctx_, cancel_) = base::Context::withCancel(base::Context::background());
}

base::Result<std::unique_ptr<SimClient>> SimClient::dial(
    const ClientTicket& ticket, std::optional<std::vector<std::string>> subprotocols) {
  signaling::DialOptions options;
  options.proxies = signaling::testing::proxiesFrom("");
  auto ctx = base::Context::withTimeout(base::Context::background(), 10s).first;
  // By default the signaling subprotocol is offered first, and the second one carries the connect
  // token.
  auto offered = subprotocols.value_or(
      std::vector<std::string>{"quillop.p2p.v1", "quillop.jwt." + ticket.connectToken});
  auto ws = signaling::WebSocket::dial(ctx, ticket.signalingUrl, offered, options);
  if (!ws.ok()) return ws.error();
  std::unique_ptr<SimClient> c(new SimClient(ticket, std::move(*ws)));
  // Caps incoming signaling messages at 64 KiB.
  c->ws_->setReadLimit(65536);
  // The reader starts only once the client is fully built, and it runs until a read fails.
  c->reader_ = std::thread([p = c.get()] { p->readLoop(); });
  return c;
}

SimClient::~SimClient() {
  // Order matters: cancelling and closing end the blocked read, and joining then stops handleFrame
  // before the peer connection it touches is closed.
  cancel_();
  ws_->close(signaling::kCloseNormal, "");
  if (reader_.joinable()) reader_.join();
  if (pc_) pc_->close();
}

base::Error SimClient::sendSignal(const p2pcore::SignalFrame& frame) {
  // Serialises writes with offer and with the candidate callback.
  std::lock_guard lock(writeMu_);
  auto ctx = base::Context::withTimeout(base::Context::background(), 5s).first;
  return ws_->writeText(ctx, p2pcore::encodeSignalFrame(frame));
}

void SimClient::readLoop() {
  for (;;) {
    auto m = ws_->read(ctx_);
    if (!m.ok()) break;
    auto f = p2pcore::decodeSignalFrame(m->bytes);
    // Undecodable frames are skipped without ending the loop.
    if (!f.ok()) continue;
    // Frames are applied before being recorded, so a waiter that sees an answer knows it was
    // already set.
    handleFrame(*f);
    std::lock_guard lock(mu_);
    frames_.push_back(*f);
    cv_.notify_all();
  }
  std::lock_guard lock(mu_);
  // Set after the last frame, so waitEnded wakes only once reading has stopped for good.
  ended_ = true;
  cv_.notify_all();
}

void SimClient::handleFrame(const p2pcore::SignalFrame& f) {
  // Frames that arrive before offer creates the peer connection are only recorded, not applied.
  if (!pc_) return;
  if (f.type == "answer") {
    (void)pc_->setRemoteDescription({rtc::SdpType::kAnswer, f.sdp});
  } else if (f.type == "candidate" && f.candidate) {
    (void)pc_->addIceCandidate(
        {f.candidate->candidate, f.candidate->sdpMid, f.candidate->sdpMLineIndex});
  }
}

base::Error SimClient::offer() {
  rtc::Configuration config;
  config.iceServers = ticket_.iceServers;
  // TURN_ONLY restricts ICE to relayed candidates.
  if (ticket_.policy == "TURN_ONLY") config.iceTransportPolicy = rtc::ice::TransportPolicy::kRelay;
  config.interfaces = std::make_shared<PeerAInterfaces>();
  auto pc = rtc::PeerConnection::create(std::move(config));
  if (!pc.ok()) return pc.error();
  pc_ = std::move(*pc);
  pc_->onLocalCandidate([this](std::optional<rtc::IceCandidateInit> c) {
    // The end-of-candidates signal (nullopt) is not forwarded.
    if (c) onLocalCandidate(*c);
  });
  auto channel = pc_->createDataChannel(kLabel);
  if (!channel.ok()) return channel.error();
  channel_ = *channel;
  channel_->onOpen([this] {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  });
  channel_->onMessage(
      [this](std::vector<uint8_t>&& data, bool) { onTunnelMessage(std::move(data)); });
  auto offer = pc_->createOffer();
  if (!offer.ok()) return offer.error();
  if (auto err = pc_->setLocalDescription(*offer)) return err;

  // The lock is held until the early candidates are flushed, so onLocalCandidate cannot send a
  // candidate ahead of the offer. Writes here go to ws_ directly, because sendSignal would lock
  // writeMu_ again.
  std::lock_guard lock(writeMu_);
  p2pcore::SignalFrame f;
  f.type = "offer";
  f.sdp = offer->sdp;
  f.transportPolicy = ticket_.policy;
  f.dataPathPolicy = ticket_.policy;
  // The profile depends on the policy alone: any policy other than TURN_ONLY gets the direct-only
  // profile.
  f.profile = ticket_.policy == "TURN_ONLY" ? "REMOTEOPS_COMPATIBILITY" : "SOVEREIGN_DIRECT_ONLY";
  f.protocolVersion = "quillop.connectivity.v1";
  auto ctx = base::Context::withTimeout(base::Context::background(), 5s).first;
  if (auto err = ws_->writeText(ctx, p2pcore::encodeSignalFrame(f))) return err;
  offerSent_ = true;
  for (const auto& c : early_) {
    p2pcore::SignalFrame cf;
    cf.type = "candidate";
    cf.candidate = p2pcore::IceCandidate{c.candidate, c.sdpMid, c.sdpMLineIndex};
    // A failed write returns at once and leaves the remaining early candidates unsent.
    if (auto err = ws_->writeText(ctx, p2pcore::encodeSignalFrame(cf))) return err;
  }
  early_.clear();
  return {};
}

void SimClient::onLocalCandidate(const rtc::IceCandidateInit& c) {
  {
    std::lock_guard lock(writeMu_);
    // Until the offer is out, candidates are queued for offer to send; the lock is released before
    // sendSignal, which takes it itself.
    if (!offerSent_) {
      early_.push_back(c);
      return;
    }
  }
  p2pcore::SignalFrame f;
  f.type = "candidate";
  f.candidate = p2pcore::IceCandidate{c.candidate, c.sdpMid, c.sdpMLineIndex};
  (void)sendSignal(f);
}

bool SimClient::waitConnected(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  // Both conditions must hold: the DataChannel is open and a path frame is among all frames
  // received so far.
  return cv_.wait_for(lock, limit, [&] {
    if (!open_) return false;
    for (const auto& f : frames_) {
      if (f.type == "path") return true;
    }
    return false;
  });
}

std::optional<p2pcore::SignalFrame> SimClient::waitFrame(const std::string& type,
                                                         std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  std::optional<p2pcore::SignalFrame> found;
  cv_.wait_for(lock, limit, [&] {
    // frames_ is never cleared, so this returns the earliest matching frame, even one received
    // before the call; on timeout it returns nullopt.
    for (const auto& f : frames_) {
      if (f.type == type) {
        found = f;
        return true;
      }
    }
    return false;
  });
  return found;
}

bool SimClient::waitEnded(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return ended_; });
}

void SimClient::onTunnelMessage(std::vector<uint8_t>&& data) {
  auto f = p2pcore::decodeResponseFrame(
      std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
  if (!f.ok()) return;
  std::lock_guard lock(mu_);
  // Frames for ids that no request registered, or for a request already finished, are dropped.
  if (finished_.count(f->id) == 0) return;
  if (finished_[f->id]) return;
  TunnelResponse& r = responses_[f->id];
  if (f->type == "http.response.start") {
    r.status = static_cast<int>(f->status);
    r.headers = f->headers;
  } else if (f->type == "http.response.chunk") {
    auto bytes = base::base64::decode(f->bodyBase64Text());
    // A chunk that fails to decode is dropped silently, leaving a shorter body.
    if (bytes.ok()) r.body += *bytes;
  } else if (f->type == "http.response.end") {
    finished_[f->id] = true;
  } else if (f->type == "http.response.error") {
    r.errorCode = f->code;
    finished_[f->id] = true;
  }
  // Wakes request's wait after every frame; the wait rechecks finished_ for its own id.
  cv_.notify_all();
}

base::Result<TunnelResponse> SimClient::request(const std::string& method, const std::string& path,
                                                const std::string& body,
                                                std::chrono::milliseconds limit) {
  const std::string id = requestId();
  {
    std::lock_guard lock(mu_);
    // Registered before any frame is sent, so a response that arrives quickly is not discarded as
    // unknown.
    finished_[id] = false;
  }
  auto send = [&](const p2pcore::HttpRequestFrame& f) {
    std::string text = p2pcore::encodeRequestFrame(f);
    return channel_->send(std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  };
  // Example: a 70000-byte body goes as start, then chunks of 32768, 32768 and 4464 bytes, then
  // end; bodies of 32768 bytes or fewer go as one http.request frame.
  if (body.size() <= kChunk) {
    if (auto err = send({"http.request", id, method, path, {}, base::base64::encode(body), {}})) {
      return err;
    }
  } else {
    if (auto err = send({"http.request.start", id, method, path, {}, "", {}})) return err;
    for (size_t off = 0; off < body.size(); off += kChunk) {
      std::string piece = base::base64::encode(std::string_view(body).substr(off, kChunk));
      if (auto err = send({"http.request.chunk", id, "", "", {}, piece, {}})) return err;
    }
    if (auto err = send({"http.request.end", id, "", "", {}, "", {}})) return err;
  }
  std::unique_lock lock(mu_);
  // The wait ends on an end or error frame; on timeout the partial response stays in responses_.
  if (!cv_.wait_for(lock, limit, [&] { return finished_[id]; })) {
    return base::Error::make("no response in time");
  }
  // Returns a copy, and the entries for this id stay in both maps.
  return responses_[id];
}

}  // namespace devsim::testing

/*
 * Simulates the device side of one peer session. A DeviceSession owns a peer connection and reacts
 * to signaling messages through onSignal. It answers the first offer, queues local candidates
 * until the answer is sent, then forwards them, and reports the selected path. Callbacks from the
 * WebRTC stack hold the session weakly and post their work to the io thread, so the session state
 * is touched only there. The grant's Fault chooses the injected misbehaviour: either at the offer,
 * or through strike(), which runs at the offer or on a timer after the tunnel channel opens.
 */
#include "tools/quillop-device-sim/device.h"

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/json.h"
#include "p2pcore/signaling/frames.h"

namespace devsim {
namespace {

namespace asio = boost::asio;
namespace json = base::json;
using namespace std::string_view_literals;

// A signaling message past the sidecar's 64 KiB read limit.
constexpr size_t kOversizeMessage = 70000;
// Neither is JSON; the binary one is not even UTF-8.
constexpr std::string_view kGarbageText = "{\"type\":\"answer\",\"sdp\":";
// The sv literal takes its length from the whole literal, so no embedded byte cuts the view short.
constexpr std::string_view kGarbageBinary = "\xff\xfe\x00\x01{\"type\"}"sv;

// Host candidates only from the addresses the command line names.
class ChosenInterfaces final : public rtc::ice::InterfaceEnumerator {
 public:
  explicit ChosenInterfaces(std::vector<std::string> addresses)
      : addresses_(std::move(addresses)), system_(rtc::ice::systemInterfaces()) {}
  // Keeps a system interface for each listed address whose text matches exactly, in system order.
  // A listed address that appears twice yields its interface twice, and no match yields an empty
  // list.
  base::Result<std::vector<rtc::ice::NetworkAddress>> enumerate() override {
    auto all = system_->enumerate();
    if (!all.ok()) return all;
    std::vector<rtc::ice::NetworkAddress> out;
    for (auto& a : *all) {
      for (const auto& want : addresses_) {
        if (a.address.to_string() == want) out.push_back(a);
      }
    }
    return out;
  }

 private:
  std::vector<std::string> addresses_;
  std::shared_ptr<rtc::ice::InterfaceEnumerator> system_;
};

std::string signal(p2pcore::SignalFrame frame) {
  return p2pcore::encodeSignalFrame(frame);
}

// Returns the word after " typ ": "... typ srflx raddr ..." gives "srflx". A line without " typ "
// gives an empty string.
std::string candidateType(std::string_view line) {
  auto at = line.find(" typ ");
  if (at == std::string_view::npos) return "";
  line.remove_prefix(at + 5);
  return std::string(line.substr(0, line.find(' ')));
}

// Runs `fn` on the io thread if the session is still alive and running then.
template <class Fn>
void postTo(asio::io_context& io, std::weak_ptr<DeviceSession> weak, Fn fn) {
  asio::post(io, [weak = std::move(weak), fn = std::move(fn)]() mutable {
    if (auto self = weak.lock(); self && self->running()) fn(*self);
  });
}

}  // namespace

// Splits on '\n' and keeps each line's own ending, including a final line without one. Candidate
// and end-of-candidates lines are dropped, so the peer learns no candidates from the SDP.
std::string withoutCandidates(std::string_view sdp) {
  std::string out;
  while (!sdp.empty()) {
    size_t nl = sdp.find('\n');
    std::string_view line = sdp.substr(0, nl == std::string_view::npos ? sdp.size() : nl + 1);
    sdp.remove_prefix(line.size());
    if (line.rfind("a=candidate:", 0) == 0 || line.rfind("a=end-of-candidates", 0) == 0) continue;
    out.append(line);
  }
  return out;
}

DeviceSession::DeviceSession(asio::io_context& io, StreamGrant grant,
                             const DeviceSettings& settings, EventLog& log, SignalLinks links)
    : io_(io), grant_(std::move(grant)), settings_(settings), log_(log), links_(std::move(links)) {}

// Closes the peer connection on destruction.
DeviceSession::~DeviceSession() {
  if (pc_) pc_->close();
}

base::Result<std::shared_ptr<DeviceSession>> DeviceSession::create(asio::io_context& io,
                                                                   StreamGrant grant,
                                                                   const DeviceSettings& settings,
                                                                   EventLog& log,
                                                                   SignalLinks links) {
  rtc::Configuration config;
  config.iceServers = grant.deviceIceServers;
  if (grant.deviceRelayOnly) config.iceTransportPolicy = rtc::ice::TransportPolicy::kRelay;
  if (!settings.addresses.empty()) {
    config.interfaces = std::make_shared<ChosenInterfaces>(settings.addresses);
  }
  // The same flag is given to the stack and kept by the session; setting it later (kStopConsent)
  // makes the stack stop answering ICE checks.
  auto mute = std::make_shared<std::atomic<bool>>(false);
  config.iceMuteChecks = mute;
  auto pc = rtc::PeerConnection::create(std::move(config));
  if (!pc.ok()) return pc.error();
  std::shared_ptr<DeviceSession> s(
      new DeviceSession(io, std::move(grant), settings, log, std::move(links)));
  s->pc_ = std::move(*pc);
  s->muteChecks_ = std::move(mute);
  // Runs only once a shared_ptr owns the session, because weak_from_this() is empty before that.
  s->installCallbacks();
  return s;
}

// Every event is tagged with this session's stream ID.
void DeviceSession::log(const std::string& event, json::Value fields) {
  fields.set("stream", grant_.streamId);
  log_.write(event, std::move(fields));
}

void DeviceSession::fault(std::string_view what) {
  log("fault", json::Value::object({{"fault", std::string(faultName(grant_.fault))},
                                    {"action", std::string(what)}}));
}

// The stack's callbacks hold the session weakly and hand their work to the io thread, so a
// session that is gone is never touched.
void DeviceSession::installCallbacks() {
  std::weak_ptr<DeviceSession> weak = weak_from_this();
  asio::io_context& io = io_;
  // An end-of-candidates callback (empty optional) is ignored.
  pc_->onLocalCandidate([weak, &io](std::optional<rtc::IceCandidateInit> c) {
    if (c) postTo(io, weak, [c = *c](DeviceSession& s) { s.localCandidate(c); });
  });
  pc_->onConnectionStateChange([weak, &io](rtc::PeerConnectionState state) {
    postTo(io, weak, [state](DeviceSession& s) { s.stateChanged(state); });
  });
  pc_->onSelectedPairChange([weak, &io](const rtc::CandidatePair& pair) {
    postTo(io, weak, [pair](DeviceSession& s) { s.selectedPair(pair); });
  });
  HandlerContext context{settings_.forwardTo, grant_.deviceId, grant_.streamId};
  EventLog& log = log_;
  const Fault fault = grant_.fault;
  // Runs on the stack's thread. Only the tunnel label is accepted; any other channel is logged and
  // closed at once.
  pc_->onDataChannel([weak, &io, &log, context, fault](std::shared_ptr<rtc::DataChannel> channel) {
    const std::string label = channel->label();
    if (label != kTunnelLabel) {
      postTo(io, weak, [label](DeviceSession& s) {
        s.log("datachannel.refused", json::Value::object({{"label", label}}));
      });
      channel->close();
      return;
    }
    auto tunnel = std::make_shared<Tunnel>(channel, context, log, fault);
    postTo(io, weak, [tunnel, channel](DeviceSession& s) { s.attachTunnel(tunnel, channel); });
    channel->onOpen([weak, &io, label] {
      postTo(io, weak, [label](DeviceSession& s) { s.channelOpened(label); });
    });
    // Data goes straight to the tunnel on the stack's thread, not through the io thread.
    channel->onMessage(
        [tunnel](std::vector<uint8_t>&& data, bool) { tunnel->onMessage(std::move(data)); });
    // The tunnel is stopped right away on the stack's thread; only the log entry waits for the io
    // thread.
    channel->onClose([weak, &io, tunnel] {
      tunnel->stop();
      postTo(io, weak, [](DeviceSession& s) { s.log("datachannel.closed"); });
    });
  });
}

void DeviceSession::attachTunnel(std::shared_ptr<Tunnel> tunnel,
                                 std::shared_ptr<rtc::DataChannel> channel) {
  tunnel_ = std::move(tunnel);
  channel_ = std::move(channel);
}

// Ignored once stop() has run.
void DeviceSession::onSignal(std::string_view message) {
  if (stopped_) return;
  // The size check comes first, so an oversize message is never decoded. Only its byte count is
  // logged.
  auto decoded = message.size() > p2pcore::kMaxSignalMessage
                     ? base::Result<p2pcore::SignalFrame>(base::Error::make("too large"))
                     : p2pcore::decodeSignalFrame(message);
  if (!decoded.ok()) {
    log("signal.invalid", json::Value::object({{"bytes", static_cast<int64_t>(message.size())}}));
    return;
  }
  const p2pcore::SignalFrame& f = *decoded;
  json::Value seen = json::Value::object({{"type", f.type}});
  if (f.type == p2pcore::kSignalOffer) {
    seen.set("transportPolicy", std::string(f.transportPolicy.str()));
    seen.set("profile", std::string(f.profile.str()));
    seen.set("dataPathPolicy", std::string(f.dataPathPolicy.str()));
    seen.set("protocolVersion", f.protocolVersion);
  }
  if (f.candidate) seen.set("candidateType", candidateType(f.candidate->candidate));
  log("signal", std::move(seen));

  if (f.type == p2pcore::kSignalOffer) {
    // Later offers are logged above but otherwise ignored.
    if (offerSeen_) return;
    offerSeen_ = true;
    return handleOffer(f.sdp);
  }
  if (f.type == p2pcore::kSignalCandidate && f.candidate) {
    // Remote candidates that arrive before the answer has been sent are dropped, not queued. Under
    // kNoIce every remote candidate is dropped.
    if (!answerSent_ || grant_.fault == Fault::kNoIce) return;
    rtc::IceCandidateInit c{f.candidate->candidate, f.candidate->sdpMid,
                            f.candidate->sdpMLineIndex};
    if (auto err = pc_->addIceCandidate(c)) {
      log("device.error", json::Value::object({{"step", "add remote candidate"}}));
    }
    return;
  }
  // The peer's close ends the links with code 1000 and stops the session; other frame types are
  // only logged.
  if (f.type == p2pcore::kSignalClose) {
    links_.close(1000, "session closed");
    stop();
  }
}

// Faults that replace negotiation are handled first: no answer, an error frame with the grant's
// code, or a close frame. With faultAtOffer, strike() runs instead of negotiating.
void DeviceSession::handleOffer(const std::string& offerSdp) {
  switch (grant_.fault) {
    case Fault::kNoAnswer:
      return fault("offer left unanswered");
    case Fault::kError: {
      p2pcore::SignalFrame f;
      f.type = std::string(p2pcore::kSignalError);
      f.code = grant_.faultCode;
      links_.send(signal(f));
      return fault("error frame sent");
    }
    case Fault::kClose: {
      p2pcore::SignalFrame f;
      f.type = std::string(p2pcore::kSignalClose);
      links_.send(signal(f));
      return fault("close frame sent");
    }
    default:
      break;
  }
  if (grant_.faultAtOffer) return strike();
  const bool noIce = grant_.fault == Fault::kNoIce;
  // Each negotiation step that fails logs its step name and sends DEVICE_NEGOTIATION_FAILED; the
  // session itself stays running.
  auto failed = [&](const char* step) {
    log("device.error", json::Value::object({{"step", step}}));
    p2pcore::SignalFrame f;
    f.type = std::string(p2pcore::kSignalError);
    f.code = "DEVICE_NEGOTIATION_FAILED";
    links_.send(signal(f));
  };
  // Under kNoIce candidates are stripped from both the offer and the answer, so neither side
  // learns any from the SDP.
  if (pc_->setRemoteDescription(
          {rtc::SdpType::kOffer, noIce ? withoutCandidates(offerSdp) : offerSdp})) {
    return failed("set offer");
  }
  auto answer = pc_->createAnswer();
  if (!answer.ok()) return failed("create answer");
  if (pc_->setLocalDescription(*answer)) return failed("set answer");
  if (grant_.fault == Fault::kPathFirst) {
    p2pcore::SignalFrame path;
    path.type = std::string(p2pcore::kSignalPath);
    path.path = "direct";
    path.localCandidateType = "host";
    path.remoteCandidateType = "host";
    path.protocol = "udp";
    links_.send(signal(path));
    // Marking the path as sent stops stateChanged from sending a real path later.
    pathSent_ = true;
    fault("path sent before the answer");
  }
  p2pcore::SignalFrame f;
  f.type = std::string(p2pcore::kSignalAnswer);
  f.sdp = noIce ? withoutCandidates(answer->sdp) : answer->sdp;
  // The answer is kept and sent by sendCandidate right after the first candidate.
  if (grant_.fault == Fault::kCandidatesFirst) {
    heldAnswer_ = signal(f);
    fault("answer held for the first candidate");
  } else {
    links_.send(signal(f));
  }
  if (grant_.fault == Fault::kAnswerTwice) {
    links_.send(signal(f));
    fault("answer sent twice");
  }
  // This is set even when the answer is held, so the queued candidates flushed next release the
  // held answer after the first one. With none queued, it waits for the next local candidate.
  answerSent_ = true;
  if (noIce) fault("candidates withheld both ways");
  for (const auto& c : queuedCandidates_) sendCandidate(c);
  queuedCandidates_.clear();

  // The fabricated relay candidate uses the last media ID seen on a local candidate.
  if (grant_.fault == Fault::kRelayCandidate) {
    sendCandidate(
        {"candidate:9 1 udp 16777215 203.0.113.20 49999 typ relay raddr 0.0.0.0 rport 0", mid_, 0});
    fault("relay candidate sent");
  }
}

void DeviceSession::localCandidate(const rtc::IceCandidateInit& c) {
  if (grant_.fault == Fault::kNoIce) return;
  // The media ID is remembered for the fabricated relay candidate.
  if (c.sdpMid) mid_ = *c.sdpMid;
  if (!answerSent_) {
    queuedCandidates_.push_back(c);
    return;
  }
  sendCandidate(c);
}

void DeviceSession::sendCandidate(const rtc::IceCandidateInit& c) {
  p2pcore::SignalFrame f;
  f.type = std::string(p2pcore::kSignalCandidate);
  f.candidate = p2pcore::IceCandidate{c.candidate, c.sdpMid, c.sdpMLineIndex};
  links_.send(signal(f));
  log("candidate.sent", json::Value::object({{"candidateType", candidateType(c.candidate)}}));
  // std::exchange empties the held answer, so it is sent at most once.
  if (!heldAnswer_.empty()) {
    links_.send(std::exchange(heldAnswer_, {}));
    fault("answer sent after a candidate");
  }
}

void DeviceSession::stateChanged(rtc::PeerConnectionState state) {
  log("ice.state", json::Value::object({{"state", rtc::toString(state)}}));
  // If no path frame has been sent by the time the state is connected, the path is taken from the
  // stack's current selected pair.
  if (state == rtc::PeerConnectionState::kConnected && !pathSent_) {
    if (auto pair = pc_->selectedCandidatePair()) sendPath(*pair);
  }
}

// Each change of the selected pair can send another path frame.
void DeviceSession::selectedPair(const rtc::CandidatePair& pair) {
  sendPath(pair);
}

void DeviceSession::sendPath(const rtc::CandidatePair& pair) {
  // Under kPathFirst the fabricated path was already sent in handleOffer.
  if (grant_.fault == Fault::kPathFirst) return;
  // pathSent_ is set so that stateChanged does not try again; the fault is logged once.
  if (grant_.fault == Fault::kNoPath) {
    if (!pathSent_) fault("path frame withheld");
    pathSent_ = true;
    return;
  }
  p2pcore::SignalFrame f;
  f.type = std::string(p2pcore::kSignalPath);
  // Reports a relay path whatever pair is selected, and logs the fault only on the first report.
  if (grant_.fault == Fault::kRelayPath) {
    f.path = "relay";
    f.localCandidateType = "relay";
    f.remoteCandidateType = "relay";
    f.protocol = "udp";
    if (!pathSent_) fault("relayed path reported");
  } else {
    // The path counts as relayed if either side of the pair is a relay candidate.
    const bool relayed = pair.local.type == "relay" || pair.remote.type == "relay";
    f.path = relayed ? "relay" : "direct";
    f.localCandidateType = pair.local.type;
    f.remoteCandidateType = pair.remote.type;
    // A mixed pair reports both protocols, e.g. "udp/tcp".
    f.protocol = pair.local.protocol == pair.remote.protocol
                     ? pair.local.protocol
                     : pair.local.protocol + "/" + pair.remote.protocol;
  }
  pathSent_ = true;
  links_.send(signal(f));
  log("path.sent", json::Value::object({{"path", f.path},
                                        {"localCandidateType", f.localCandidateType},
                                        {"remoteCandidateType", f.remoteCandidateType},
                                        {"protocol", f.protocol}}));
}

void DeviceSession::channelOpened(const std::string& label) {
  log("datachannel.open", json::Value::object({{"label", label}}));
  // Only faults that strike after open use the timer, and none does when strike() already ran at
  // the offer.
  if (!strikesAfterOpen(grant_.fault) || grant_.faultAtOffer) return;
  auto timer =
      std::make_shared<asio::steady_timer>(io_, std::chrono::milliseconds(grant_.faultDelayMs));
  // The handler captures its own timer so the timer lives until it fires. It does nothing if the
  // wait was cancelled or the session is gone or stopped.
  timer->async_wait([weak = weak_from_this(), timer](boost::system::error_code ec) {
    auto self = weak.lock();
    if (ec || !self || self->stopped_) return;
    self->strike();
  });
}

// One misbehaviour per fault; faults with no action here fall through to the default and do
// nothing.
void DeviceSession::strike() {
  switch (grant_.fault) {
    case Fault::kDrop:
      fault("connection dropped");
      return links_.drop();
    case Fault::kOversizeFrame:
      links_.send(R"({"type":"path","padding":")" + std::string(kOversizeMessage, 'x') + "\"}");
      return fault("oversize frame sent");
    case Fault::kGarbageText:
      links_.send(std::string(kGarbageText));
      return fault("text garbage sent");
    case Fault::kGarbageBinary:
      links_.sendBinary(std::string(kGarbageBinary));
      return fault("binary garbage sent");
    case Fault::kCloseChannel:
      if (channel_) channel_->close();
      return fault("DataChannel closed");
    case Fault::kSctpAbort:
      // The signaling stays up: only the transports under the channel go.
      if (tunnel_) tunnel_->stop();
      pc_->close();
      return fault("peer connection aborted");
    case Fault::kAbortAssociation:
      if (tunnel_) tunnel_->stop();
      pc_->abortAssociation();
      return fault("SCTP association aborted");
    // Only the shared flag changes here; the peer connection and signaling stay as they are.
    case Fault::kStopConsent:
      muteChecks_->store(true);
      return fault("ICE checks unanswered");
    default:
      return;
  }
}

// Can be called more than once; it releases the tunnel and closes the peer connection, but leaves
// the signaling links open.
void DeviceSession::stop() {
  if (stopped_) return;
  stopped_ = true;
  if (tunnel_) tunnel_->stop();
  tunnel_.reset();
  if (pc_) pc_->close();
}

}  // namespace devsim

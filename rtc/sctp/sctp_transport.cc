#include "rtc/sctp/sctp_transport.h"

#include <arpa/inet.h>
#include <usrsctp.h>

#include <boost/asio/post.hpp>

#include <cerrno>
#include <cstring>

#include "base/scope_exit.h"

namespace rtc::sctp {
namespace {

constexpr size_t kReadBufferSize = 1 << 16;
// usrsctp takes one reset request at a time. The answer to the one outstanding brings the
// next; polling only covers the moment between, and stops after a while.
constexpr auto kResetRetry = std::chrono::milliseconds(100);
constexpr int kResetRetries = 20;
// A reset the peer answered with a failure (it may have been busy itself) is asked for again
// this many times; one it denied is not.
constexpr int kResetAttempts = 3;
// usrsctp takes the path MTU of a connection-style address without the common header.
constexpr uint16_t kCommonHeaderSize = 12;

template <class T>
bool setOption(struct socket* s, int level, int name, const T& value) {
  return usrsctp_setsockopt(s, level, name, &value, sizeof value) == 0;
}

bool wouldBlock(int e) {
  return e == EWOULDBLOCK || e == EAGAIN || e == ENOBUFS;
}

bool resetBusy(int e) {
  return e == EALREADY || e == EAGAIN || e == EBUSY || e == EINPROGRESS;
}

}  // namespace

std::shared_ptr<SctpTransport> SctpTransport::create(boost::asio::io_context& io,
                                                     DatagramTransport& lower, Options options,
                                                     Handlers handlers) {
  std::shared_ptr<SctpTransport> t(
      new SctpTransport(io, lower, std::move(options), std::move(handlers)));
  t->id_ = usrsctp::add(io, t);
  return t;
}

SctpTransport::SctpTransport(boost::asio::io_context& io, DatagramTransport& lower, Options options,
                             Handlers handlers)
    : lower_(lower), options_(std::move(options)), handlers_(std::move(handlers)), resetRetry_(io) {
  lower_.onReceive([this](std::span<const uint8_t> p) { receivePacket(p); });
}

SctpTransport::~SctpTransport() {
  lower_.onReceive(nullptr);
  releaseSocket();
  usrsctp::remove(id_);
}

base::Error SctpTransport::prepare() {
  if (state_ != TransportState::kNew) return base::Error::make("SCTP association already started");
  if (sock_ != nullptr) return {};
  usrsctp_register_address(reinterpret_cast<void*>(id_));
  sock_ = usrsctp_socket(AF_CONN, SOCK_STREAM, IPPROTO_SCTP, nullptr, nullptr, 0, nullptr);
  if (sock_ == nullptr) {
    usrsctp_deregister_address(reinterpret_cast<void*>(id_));
    return base::Error::make("SCTP socket creation failed");
  }
  usrsctp_set_non_blocking(sock_, 1);
  usrsctp_set_upcall(sock_, &usrsctp::onUpcall, reinterpret_cast<void*>(id_));

  linger abortOnClose{1, 0};
  sctp_assoc_value resets{};
  resets.assoc_id = SCTP_FUTURE_ASSOC;
  resets.assoc_value = SCTP_ENABLE_RESET_STREAM_REQ;
  sctp_initmsg init{};
  init.sinit_num_ostreams = options_.outboundStreams;
  init.sinit_max_instreams = options_.inboundStreams;
  const int on = 1;
  bool ok = setOption(sock_, SOL_SOCKET, SO_LINGER, abortOnClose) &&
            setOption(sock_, SOL_SOCKET, SO_SNDBUF, options_.sendBufferBytes) &&
            setOption(sock_, SOL_SOCKET, SO_RCVBUF, options_.receiveBufferBytes) &&
            setOption(sock_, IPPROTO_SCTP, SCTP_ENABLE_STREAM_RESET, resets) &&
            setOption(sock_, IPPROTO_SCTP, SCTP_NODELAY, on) &&
            setOption(sock_, IPPROTO_SCTP, SCTP_RECVRCVINFO, on) &&
            setOption(sock_, IPPROTO_SCTP, SCTP_INITMSG, init);
  for (uint16_t type : {SCTP_ASSOC_CHANGE, SCTP_STREAM_RESET_EVENT, SCTP_SHUTDOWN_EVENT,
                        SCTP_SEND_FAILED_EVENT, SCTP_STREAM_CHANGE_EVENT}) {
    sctp_event ev{};
    ev.se_assoc_id = SCTP_FUTURE_ASSOC;
    ev.se_type = type;
    ev.se_on = 1;
    ok = ok && setOption(sock_, IPPROTO_SCTP, SCTP_EVENT, ev);
  }
  // The association starts at the largest size it may use: usrsctp lowers the size of a
  // live association but never raises it. The size chosen applies once it is up.
  ok = ok && applyPathMtu(kLargestPathMtu, SCTP_FUTURE_ASSOC);
  if (!ok) {
    releaseSocket();
    return base::Error::make("SCTP socket setup failed: " + std::string(std::strerror(errno)));
  }

  sockaddr_conn local{};
  local.sconn_family = AF_CONN;
  local.sconn_port = htons(options_.localPort);
  local.sconn_addr = reinterpret_cast<void*>(id_);
  if (usrsctp_bind(sock_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
    releaseSocket();
    return base::Error::make("SCTP bind failed");
  }
  return {};
}

base::Error SctpTransport::start() {
  if (base::Error e = prepare()) return e;
  setState(TransportState::kConnecting);
  sockaddr_conn remote{};
  remote.sconn_family = AF_CONN;
  remote.sconn_addr = reinterpret_cast<void*>(id_);
  remote.sconn_port = htons(options_.remotePort);
  if (usrsctp_connect(sock_, reinterpret_cast<sockaddr*>(&remote), sizeof remote) != 0 &&
      errno != EINPROGRESS) {
    releaseSocket();
    setState(TransportState::kFailed, base::Error::make("SCTP connect failed"));
    return base::Error::make("SCTP connect failed");
  }
  service();  // packets that came before the socket existed, if any
  return {};
}

namespace {

// The common header and one SACK chunk without gap reports or duplicates: an acknowledgement
// that only moves the cumulative TSN or the window.
constexpr size_t kPlainSackPacket = kCommonHeaderSize + 16;
constexpr uint8_t kSackChunk = 3;
constexpr uint8_t kDataChunk = 0;

bool hasChunk(std::span<const uint8_t> packet, uint8_t type) {
  for (size_t at = kCommonHeaderSize; at + 4 <= packet.size();) {
    if (packet[at] == type) return true;
    const size_t length = (size_t{packet[at + 2]} << 8) | packet[at + 3];
    if (length < 4) break;
    at += (length + 3) & ~size_t{3};
  }
  return false;
}

}  // namespace

void SctpTransport::sendPacket(std::span<const uint8_t> packet) {
  if (sock_ != nullptr && inInput_ && packet.size() == kPlainSackPacket &&
      packet[kCommonHeaderSize] == kSackChunk && dataSinceSack_ < kDataPacketsPerSack) {
    holdSack(packet);
    return;
  }
  if (hasChunk(packet, kSackChunk)) {
    // It acknowledges at least what a held one does, which must not arrive after it.
    heldSack_.clear();
    dataSinceSack_ = 0;
  }
  lower_.send(packet);  // also after close(): that is how the ABORT leaves
}

// In a flow both ways usrsctp sends a SACK of its own for nearly every packet that arrives,
// never bundled with its DATA. One for every second packet is what the peer needs (RFC 9260,
// 6.2); the others only repeat the cumulative TSN, and each costs the peer, and a TURN server
// between, a packet. A plain SACK made while an arriving packet is handled, sooner than that,
// waits for the end of the input being handled, and only the newest of those leaves. SACKs
// that report gaps or duplicates, and window updates after the application reads, go at once.
void SctpTransport::holdSack(std::span<const uint8_t> packet) {
  heldSack_.assign(packet.begin(), packet.end());
  if (sackFlushPosted_) return;
  boost::asio::post(resetRetry_.get_executor(), [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->sackFlushPosted_ = false;
    if (self->heldSack_.empty() || self->sock_ == nullptr) return;
    self->lower_.send(self->heldSack_);
    self->heldSack_.clear();
    self->dataSinceSack_ = 0;
  });
  sackFlushPosted_ = true;
}

void SctpTransport::receivePacket(std::span<const uint8_t> packet) {
  if (sock_ == nullptr) return;
  if (hasChunk(packet, kDataChunk)) ++dataSinceSack_;
  inInput_ = true;
  base::ScopeExit inputDone{[this] { inInput_ = false; }};
  usrsctp_conninput(reinterpret_cast<void*>(id_), packet.data(), packet.size(), 0);
}

void SctpTransport::service() {
  if (sock_ == nullptr) return;
  auto self = shared_from_this();  // a handler may drop the last owner
  readAll();
  flush();
}

void SctpTransport::readAll() {
  const size_t readBufferSize = std::max(kReadBufferSize, options_.maxReceiveMessageBytes);
  if (!readBuffer_) readBuffer_ = std::make_unique_for_overwrite<uint8_t[]>(readBufferSize);
  while (sock_ != nullptr) {
    if (handlers_.mayRead && !handlers_.mayRead()) break;
    sctp_rcvinfo info{};
    socklen_t infoLen = sizeof info;
    unsigned int infoType = 0;
    int flags = 0;
    sockaddr_conn from{};
    socklen_t fromLen = sizeof from;
    ssize_t n =
        usrsctp_recvv(sock_, readBuffer_.get(), readBufferSize, reinterpret_cast<sockaddr*>(&from),
                      &fromLen, &info, &infoLen, &infoType, &flags);
    if (n <= 0) break;  // nothing more now, or the association has ended
    const uint8_t* data = readBuffer_.get();
    if (flags & MSG_NOTIFICATION) {
      handleNotification(data, static_cast<size_t>(n));
      continue;
    }
    if (infoType != SCTP_RECVV_RCVINFO) continue;
    const uint16_t sid = info.rcv_sid;
    const uint32_t ppid = ntohl(info.rcv_ppid);
    const bool end = (flags & MSG_EOR) != 0;

    if (oversized_.count(sid)) {
      if (end) oversized_.erase(sid);
      continue;
    }
    auto& buf = partial_[sid];
    if (buf.size() + static_cast<size_t>(n) > options_.maxReceiveMessageBytes) {
      // Larger than announced: drop it and close the stream rather than buffer it.
      partial_.erase(sid);
      if (!end) oversized_.insert(sid);
      resetStream(sid);
      continue;
    }
    if (end && buf.empty()) {
      partial_.erase(sid);
      if (handlers_.message) handlers_.message(sid, ppid, std::vector<uint8_t>(data, data + n));
      continue;
    }
    // The rest of a message read in pieces: room for the most it may grow to, once.
    if (buf.empty()) buf.reserve(options_.maxReceiveMessageBytes);
    buf.insert(buf.end(), data, data + n);
    if (end) {
      std::vector<uint8_t> whole = std::move(buf);
      partial_.erase(sid);
      if (handlers_.message) handlers_.message(sid, ppid, std::move(whole));
    }
  }
}

void SctpTransport::handleNotification(const uint8_t* data, size_t len) {
  const auto* n = reinterpret_cast<const sctp_notification*>(data);
  if (len < sizeof(n->sn_header)) return;
  switch (n->sn_header.sn_type) {
    case SCTP_ASSOC_CHANGE: {
      if (len < sizeof(sctp_assoc_change)) return;
      const auto& ac = n->sn_assoc_change;
      switch (ac.sac_state) {
        case SCTP_COMM_UP:
          outboundStreams_ = ac.sac_outbound_streams;
          inboundStreams_ = ac.sac_inbound_streams;
          if (!applyPathMtu(options_.mtu, SCTP_CURRENT_ASSOC)) {
            // It would go on with packets larger than any path is known to carry.
            releaseSocket();
            setState(TransportState::kFailed, base::Error::make("SCTP packet size not set"));
            return;
          }
          setState(TransportState::kConnected);
          flush();
          break;
        case SCTP_COMM_LOST:
          setState(state_ == TransportState::kConnected ? TransportState::kClosed
                                                        : TransportState::kFailed,
                   base::Error::make("SCTP association aborted"));
          break;
        case SCTP_SHUTDOWN_COMP:
          setState(TransportState::kClosed, base::Error::make("SCTP association shut down"));
          break;
        case SCTP_CANT_STR_ASSOC:
          setState(TransportState::kFailed,
                   base::Error::make("SCTP association could not be set up"));
          break;
        default:
          break;
      }
      break;
    }
    case SCTP_SHUTDOWN_EVENT:
      setState(TransportState::kClosed, base::Error::make("SCTP association shut down"));
      break;
    case SCTP_STREAM_RESET_EVENT: {
      const auto& ev = n->sn_strreset_event;
      if (len < sizeof(sctp_stream_reset_event) || ev.strreset_length > len) return;
      size_t count = (ev.strreset_length - sizeof(sctp_stream_reset_event)) / sizeof(uint16_t);
      const bool failed = ev.strreset_flags & (SCTP_STREAM_RESET_DENIED | SCTP_STREAM_RESET_FAILED);
      const bool retry = (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) &&
                         !(ev.strreset_flags & SCTP_STREAM_RESET_DENIED);
      resetRetries_ = 0;  // the outstanding request is answered: the next may go
      for (size_t i = 0; i < count; ++i) {
        const uint16_t sid = ev.strreset_stream_list[i];
        if (failed) {
          // A denied reset, or one that failed too often, is left: the stream stays as it
          // is until the association ends.
          if (retry && ++resetFailures_[sid] <= kResetAttempts) pendingResets_.insert(sid);
          continue;
        }
        if (ev.strreset_flags & SCTP_STREAM_RESET_INCOMING_SSN) {
          partial_.erase(sid);
          if (handlers_.incomingReset) handlers_.incomingReset(sid);
        }
        if (ev.strreset_flags & SCTP_STREAM_RESET_OUTGOING_SSN) {
          resetFailures_.erase(sid);
          if (handlers_.outgoingReset) handlers_.outgoingReset(sid);
        }
        if (sock_ == nullptr) return;
      }
      tryResets();
      break;
    }
    default:
      break;
  }
}

base::Error SctpTransport::send(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data,
                                SendOptions opts) {
  if (state_ == TransportState::kClosed || state_ == TransportState::kFailed ||
      (sock_ == nullptr && state_ != TransportState::kNew)) {
    return base::Error::make("SCTP association is closed");
  }
  queuedBytes_ += data.size();
  queue_.push_back(Outgoing{stream, ppid, std::move(data), opts});
  flush();
  return {};
}

void SctpTransport::resetStream(uint16_t stream) {
  if (state_ == TransportState::kClosed || state_ == TransportState::kFailed) return;
  queue_.push_back(Outgoing{stream, 0, {}, {}, true});
  flush();
}

void SctpTransport::flush() {
  if (flushing_) return;
  {
    // A handler that throws must not leave the queue stopped for good.
    flushing_ = true;
    base::ScopeExit flushDone{[this] { flushing_ = false; }};
    while (state_ == TransportState::kConnected && !queue_.empty()) {
      Outgoing& m = queue_.front();
      if (m.reset) {
        pendingResets_.insert(m.stream);
        queue_.pop_front();
        continue;
      }
      if (!trySend(m)) break;
      const uint16_t stream = m.stream;
      const size_t size = m.data.size();
      queue_.pop_front();
      queuedBytes_ -= size;
      if (handlers_.sent) handlers_.sent(stream, size);
    }
  }
  tryResets();
}

bool SctpTransport::trySend(Outgoing& m) {
  sctp_sendv_spa spa{};
  spa.sendv_flags = SCTP_SEND_SNDINFO_VALID;
  spa.sendv_sndinfo.snd_sid = m.stream;
  spa.sendv_sndinfo.snd_flags = SCTP_EOR | (m.opts.ordered ? 0 : SCTP_UNORDERED);
  spa.sendv_sndinfo.snd_ppid = htonl(m.ppid);
  if (m.opts.maxRetransmits) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_RTX;
    spa.sendv_prinfo.pr_value = *m.opts.maxRetransmits;
  } else if (m.opts.maxLifetimeMs) {
    spa.sendv_flags |= SCTP_SEND_PRINFO_VALID;
    spa.sendv_prinfo.pr_policy = SCTP_PR_SCTP_TTL;
    spa.sendv_prinfo.pr_value = *m.opts.maxLifetimeMs;
  }
  ssize_t n = usrsctp_sendv(sock_, m.data.data(), m.data.size(), nullptr, 0, &spa, sizeof spa,
                            SCTP_SENDV_SPA, 0);
  if (n >= 0) return true;
  // Full: the write upcall brings us back. Anything else cannot succeed later (a stream
  // beyond the negotiated count, a message over the buffer): the message is dropped.
  return !wouldBlock(errno);
}

void SctpTransport::tryResets() {
  if (pendingResets_.empty() || state_ != TransportState::kConnected || sock_ == nullptr) return;
  // A stream beyond the negotiated count does not exist: usrsctp would refuse the whole
  // request for it, again and again.
  std::erase_if(pendingResets_, [&](uint16_t s) { return s >= outboundStreams_; });
  if (pendingResets_.empty()) return;
  std::vector<uint16_t> list(pendingResets_.begin(), pendingResets_.end());
  std::vector<uint8_t> buf(sizeof(sctp_reset_streams) + list.size() * sizeof(uint16_t));
  auto* rs = reinterpret_cast<sctp_reset_streams*>(buf.data());
  rs->srs_assoc_id = SCTP_ALL_ASSOC;
  rs->srs_flags = SCTP_STREAM_RESET_OUTGOING;
  rs->srs_number_streams = static_cast<uint16_t>(list.size());
  std::memcpy(rs->srs_stream_list, list.data(), list.size() * sizeof(uint16_t));
  if (usrsctp_setsockopt(sock_, IPPROTO_SCTP, SCTP_RESET_STREAMS, buf.data(),
                         static_cast<socklen_t>(buf.size())) == 0) {
    pendingResets_.clear();
    resetRetries_ = 0;
    return;
  }
  if (!resetBusy(errno)) {
    // Refused for good (a peer without stream resets): asking again cannot help.
    pendingResets_.clear();
    return;
  }
  // An earlier request is outstanding: its answer comes back here. Polling as well covers
  // the moment between, for a while.
  if (resetRetries_ >= kResetRetries) return;
  ++resetRetries_;
  std::weak_ptr<SctpTransport> weak = weak_from_this();
  resetRetry_.expires_after(kResetRetry);
  resetRetry_.async_wait([weak](const boost::system::error_code& ec) {
    if (ec) return;
    if (auto self = weak.lock()) self->tryResets();
  });
}

void SctpTransport::setPathMtu(uint16_t bytes) {
  if (state_ != TransportState::kConnected) {
    options_.mtu = bytes;
  } else if (bytes < options_.mtu && applyPathMtu(bytes, SCTP_CURRENT_ASSOC)) {
    options_.mtu = bytes;
  }
}

bool SctpTransport::applyPathMtu(uint16_t bytes, uint32_t association) {
  if (sock_ == nullptr || bytes <= kCommonHeaderSize) return false;
  sctp_paddrparams params{};
  // The association's one path: a connection-style address without a pointer stands for
  // every path, where an unspecified family is refused.
  auto* every = reinterpret_cast<sockaddr_conn*>(&params.spp_address);
  every->sconn_family = AF_CONN;
  params.spp_assoc_id = association;
  params.spp_flags = SPP_PMTUD_DISABLE;
  params.spp_pathmtu = bytes - kCommonHeaderSize;
  return setOption(sock_, IPPROTO_SCTP, SCTP_PEER_ADDR_PARAMS, params);
}

void SctpTransport::close() {
  if (sock_ == nullptr && (state_ == TransportState::kClosed || state_ == TransportState::kFailed))
    return;
  handlers_ = {};
  state_ = TransportState::kClosed;
  releaseSocket();
}

void SctpTransport::releaseSocket() {
  if (sock_ == nullptr) return;
  usrsctp_set_upcall(sock_, nullptr, nullptr);
  usrsctp_close(sock_);  // SO_LINGER 0: the peer gets an ABORT
  sock_ = nullptr;
  usrsctp_deregister_address(reinterpret_cast<void*>(id_));
  queue_.clear();
  queuedBytes_ = 0;
  pendingResets_.clear();
  resetFailures_.clear();
  partial_.clear();
  resetRetry_.cancel();
}

void SctpTransport::setState(TransportState s, base::Error error) {
  if (state_ == s) return;
  if (state_ == TransportState::kClosed || state_ == TransportState::kFailed) return;  // terminal
  state_ = s;
  if (handlers_.state) handlers_.state(s, error);
}

}  // namespace rtc::sctp

#include "rtc/ice/udp_transport.h"

#include <netinet/udp.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>

namespace rtc::ice {
namespace {
// A data burst can outrun the reader for a moment: a deep kernel buffer holds it instead
// of dropping datagrams (which SCTP would then have to retransmit).
constexpr int kReceiveBufferBytes = 4 << 20;
constexpr int kSendBufferBytes = 1 << 20;
// Datagrams read per wake-up before other work gets a turn.
constexpr int kReadBatch = 64;
// recvmmsg slots; each holds a whole datagram or a coalesced run of them.
constexpr int kSlots = 8;
constexpr size_t kSlotBytes = 65536;
// A turn's sends leave early when this much is queued.
constexpr size_t kMaxQueued = 64;
constexpr size_t kMaxQueuedBytes = 256 << 10;
// One segmented send: the kernel's segment limit and the largest UDP payload.
constexpr size_t kMaxSegments = 64;
constexpr size_t kMaxSegmentedBytes = 65000;

void toSockaddr(const TransportAddress& a, sockaddr_storage& out, socklen_t& len) {
  asio::ip::udp::endpoint ep(a.ip, a.port);
  std::memcpy(&out, ep.data(), ep.size());
  len = static_cast<socklen_t>(ep.size());
}

TransportAddress fromSockaddr(const sockaddr_storage& in, socklen_t len) {
  asio::ip::udp::endpoint ep;
  const size_t size = std::min<size_t>(len, ep.capacity());  // IPv4 or IPv6, never more
  std::memcpy(ep.data(), &in, size);
  ep.resize(size);
  return {ep.address(), ep.port()};
}

bool wouldBlock(int e) {
  return e == EAGAIN || e == EWOULDBLOCK || e == ENOBUFS;
}

// How a kernel or route without segmentation offload refuses a segmented send.
bool segmentationRefused(int e) {
  return e == EINVAL || e == EIO || e == EOPNOTSUPP || e == ENOPROTOOPT || e == EMSGSIZE;
}
}  // namespace

base::Result<std::shared_ptr<UdpTransport>> UdpTransport::open(asio::io_context& io,
                                                               const TransportAddress& local,
                                                               bool offload) {
  std::shared_ptr<UdpTransport> t(new UdpTransport(io));
  boost::system::error_code ec;
  asio::ip::udp::endpoint ep(local.ip, local.port);
  t->socket_.open(ep.protocol(), ec);
  if (!ec && local.ip.is_v6()) t->socket_.set_option(asio::ip::v6_only(true), ec);
  if (!ec) t->socket_.bind(ep, ec);
  if (!ec) t->socket_.non_blocking(true, ec);
  if (!ec) {
    boost::system::error_code ignored;  // the kernel caps these; smaller still works
    t->socket_.set_option(asio::socket_base::receive_buffer_size(kReceiveBufferBytes), ignored);
    t->socket_.set_option(asio::socket_base::send_buffer_size(kSendBufferBytes), ignored);
  }
  if (ec) return base::Error::make("cannot open UDP socket: " + ec.message());
  auto bound = t->socket_.local_endpoint(ec);
  if (ec) return base::Error::make("cannot open UDP socket: " + ec.message());
  t->local_ = {bound.address(), bound.port()};
  if (offload) {
    // Either may be missing from the kernel; plain datagrams work without them.
    const int fd = t->socket_.native_handle();
    const int off = 0, on = 1;
    t->gso_ = ::setsockopt(fd, SOL_UDP, UDP_SEGMENT, &off, sizeof off) == 0;
    ::setsockopt(fd, SOL_UDP, UDP_GRO, &on, sizeof on);
  }
  return t;
}

void UdpTransport::start(Receive onReceive) {
  onReceive_ = std::move(onReceive);
  slots_.reset(
      new uint8_t[kSlots * kSlotBytes]);  // left uninitialised: untouched pages cost nothing
  recvHeaders_.reset(new mmsghdr[kSlots]);
  recvVectors_.reset(new iovec[kSlots]);
  recvFrom_.reset(new sockaddr_storage[kSlots]);
  recvControl_.reset(new std::array<uint8_t, 64>[kSlots]);
  readNext();
}

void UdpTransport::readNext() {
  socket_.async_wait(asio::socket_base::wait_read,
                     [self = shared_from_this()](const boost::system::error_code& ec) {
                       if (ec == asio::error::operation_aborted || !self->socket_.is_open()) return;
                       self->readReady();
                       if (self->socket_.is_open()) self->readNext();
                     });
}

void UdpTransport::readReady() {
  int read = 0;
  while (read < kReadBatch && socket_.is_open()) {
    for (int i = 0; i < kSlots; ++i) {
      recvVectors_[i] = {slots_.get() + i * kSlotBytes, kSlotBytes};
      msghdr& h = recvHeaders_[i].msg_hdr;
      h = {};
      h.msg_name = &recvFrom_[i];
      h.msg_namelen = sizeof(sockaddr_storage);
      h.msg_iov = &recvVectors_[i];
      h.msg_iovlen = 1;
      h.msg_control = recvControl_[i].data();
      h.msg_controllen = recvControl_[i].size();
      recvHeaders_[i].msg_len = 0;
    }
    int n = ::recvmmsg(socket_.native_handle(), recvHeaders_.get(), kSlots, MSG_DONTWAIT, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) return;
      // Other errors (an ICMP unreachable for an earlier send) leave the socket usable.
      ++read;
      continue;
    }
    if (n == 0) return;
    deliverBatch(n);
    read += n;
    if (n < kSlots) return;  // the queue was empty
  }
}

void UdpTransport::deliverBatch(int count) {
  for (int i = 0; i < count && socket_.is_open() && onReceive_; ++i) {
    msghdr& h = recvHeaders_[i].msg_hdr;
    const size_t size = recvHeaders_[i].msg_len;
    // A coalesced run carries its segment size; each segment is one datagram.
    size_t segment = size;
    for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
      if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
        int s = 0;
        std::memcpy(&s, CMSG_DATA(c), sizeof s);
        if (s > 0) segment = static_cast<size_t>(s);
      }
    }
    const TransportAddress from = fromSockaddr(recvFrom_[i], h.msg_namelen);
    const uint8_t* base = slots_.get() + i * kSlotBytes;
    if (size == 0) {
      onReceive_(from, {});
      continue;
    }
    for (size_t at = 0; at < size && socket_.is_open(); at += segment) {
      onReceive_(from, std::span<const uint8_t>(base + at, std::min(segment, size - at)));
    }
  }
}

void UdpTransport::sendTo(const TransportAddress& to, std::span<const uint8_t> header,
                          std::span<const uint8_t> body) {
  if (!socket_.is_open()) return;
  Outgoing o{};
  toSockaddr(to, o.to, o.toLen);
  o.offset = pending_.size();
  o.size = header.size() + body.size();
  pending_.insert(pending_.end(), header.begin(), header.end());
  pending_.insert(pending_.end(), body.begin(), body.end());
  queued_.push_back(o);
  if (queued_.size() >= kMaxQueued || pending_.size() >= kMaxQueuedBytes) {
    flush();
    return;
  }
  if (flushPosted_) return;
  flushPosted_ = true;
  asio::post(socket_.get_executor(), [self = shared_from_this()] {
    self->flushPosted_ = false;
    self->flush();
  });
}

void UdpTransport::flush() {
  if (queued_.empty()) return;
  if (socket_.is_open()) sendGroups(0);
  queued_.clear();
  pending_.clear();
}

void UdpTransport::sendGroups(size_t first) {
  struct Control {
    alignas(cmsghdr) uint8_t bytes[CMSG_SPACE(sizeof(uint16_t))];
  };
  std::array<mmsghdr, kMaxQueued> msgs;
  std::array<iovec, kMaxQueued> vectors;
  std::array<Control, kMaxQueued> controls;
  std::array<size_t, kMaxQueued + 1> starts;
  const int fd = socket_.native_handle();
  size_t i = first;
  while (i < queued_.size()) {
    size_t m = 0;
    size_t j = i;
    while (j < queued_.size() && m < kMaxQueued) {
      const Outgoing& head = queued_[j];
      size_t k = j + 1;
      size_t bytes = head.size;
      // A run: one address, equal sizes, only the last may be shorter.
      while (gso_ && k < queued_.size() && k - j < kMaxSegments &&
             queued_[k - 1].size == head.size && queued_[k].size <= head.size &&
             queued_[k].size > 0 && bytes + queued_[k].size <= kMaxSegmentedBytes &&
             queued_[k].toLen == head.toLen &&
             std::memcmp(&queued_[k].to, &head.to, head.toLen) == 0) {
        bytes += queued_[k].size;
        ++k;
      }
      vectors[m] = {pending_.data() + head.offset, bytes};
      msghdr& h = msgs[m].msg_hdr;
      h = {};
      h.msg_name = const_cast<sockaddr_storage*>(&head.to);
      h.msg_namelen = head.toLen;
      h.msg_iov = &vectors[m];
      h.msg_iovlen = 1;
      if (k - j > 1) {
        h.msg_control = controls[m].bytes;
        h.msg_controllen = sizeof controls[m].bytes;
        cmsghdr* c = CMSG_FIRSTHDR(&h);
        c->cmsg_level = SOL_UDP;
        c->cmsg_type = UDP_SEGMENT;
        c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
        const uint16_t segment = static_cast<uint16_t>(head.size);
        std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
      }
      starts[m++] = j;
      j = k;
    }
    starts[m] = j;
    int sent = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(m), MSG_DONTWAIT);
    if (sent > 0) {
      i = starts[sent];
      continue;
    }
    const int e = errno;
    if (sent < 0 && wouldBlock(e)) return;  // full: the rest is dropped, as on any datagram path
    if (sent < 0 && msgs[0].msg_hdr.msg_controllen != 0 && segmentationRefused(e)) {
      gso_ = false;  // this path takes only plain datagrams: resend them so
      continue;
    }
    // This one cannot go (unreachable, refused); the rest still may.
    i = starts[1];
  }
}

void UdpTransport::close() {
  flush();
  boost::system::error_code ec;
  // The receive handler may be running: it sees the socket closed and stops.
  socket_.close(ec);
}

}  // namespace rtc::ice

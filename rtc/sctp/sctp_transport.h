// An SCTP association (usrsctp, AF_CONN) whose packets travel over a datagram transport,
// normally DTLS. Messages wait in one FIFO queue until usrsctp's send buffer takes them,
// so per-stream order holds and the bytes still queued here are exactly known.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/result.h"
#include "rtc/sctp/usrsctp_runtime.h"
#include "rtc/transport.h"

namespace rtc::sctp {

// What a side that takes the peer's DataChannels offers, as browsers do: the peer picks
// the ids of its channels from the lowest up.
inline constexpr uint16_t kMaxStreams = 1024;

struct Options {
  uint16_t localPort = 5000;
  uint16_t remotePort = 5000;
  uint16_t mtu = 1200;  // largest SCTP packet handed to the transport below
  int sendBufferBytes = 1 << 20;
  int receiveBufferBytes = 2 << 20;
  // Larger incoming messages are dropped and their stream is reset.
  size_t maxReceiveMessageBytes = 262144;
  // Streams offered to the peer for what it sends, and asked of it for what we send.
  uint16_t inboundStreams = kMaxStreams;
  uint16_t outboundStreams = kMaxStreams;
};

// Delivery rules of one message (a DataChannel's reliability).
struct SendOptions {
  bool ordered = true;
  std::optional<uint16_t> maxRetransmits;
  std::optional<uint16_t> maxLifetimeMs;
};

class SctpTransport final : public UsrsctpEndpoint,
                            public std::enable_shared_from_this<SctpTransport> {
 public:
  struct Handlers {
    std::function<void(TransportState, const base::Error&)> state;
    // A complete message; the vector is the receiver's to keep.
    std::function<void(uint16_t stream, uint32_t ppid, std::vector<uint8_t>&&)> message;
    // Asked before each read: false leaves the data in usrsctp, whose receive window then
    // closes, until service() is called again.
    std::function<bool()> mayRead;
    // `bytes` of a message on `stream` have left the queue (taken by usrsctp or dropped).
    std::function<void(uint16_t stream, size_t bytes)> sent;
    // The peer reset its outgoing side of `stream` (it closed the channel).
    std::function<void(uint16_t stream)> incomingReset;
    // Our outgoing reset of `stream` has completed.
    std::function<void(uint16_t stream)> outgoingReset;
  };

  // `lower` must outlive the association. Handlers run on the network thread and must
  // not destroy the association from inside the call.
  static std::shared_ptr<SctpTransport> create(boost::asio::io_context& io,
                                               DatagramTransport& lower, Options options,
                                               Handlers handlers);
  ~SctpTransport() override;
  SctpTransport(const SctpTransport&) = delete;
  SctpTransport& operator=(const SctpTransport&) = delete;

  // Makes and binds the socket, so that start() only has to connect: the socket's setup
  // can then run while the handshake below is still waiting for the peer. Optional.
  base::Error prepare();
  // Opens the association (both sides connect; SCTP resolves the collision).
  base::Error start();
  // Queues one message. Fails only when the association is closed.
  base::Error send(uint16_t stream, uint32_t ppid, std::vector<uint8_t> data, SendOptions opts);
  // Resets our outgoing side of `stream` once every message queued before it has left.
  void resetStream(uint16_t stream);
  // Aborts the association; idempotent. No handler runs after this.
  void close();

  TransportState state() const { return state_; }
  // The negotiated stream counts, once connected.
  uint16_t outboundStreams() const { return outboundStreams_; }
  uint16_t inboundStreams() const { return inboundStreams_; }
  // Stream resets due but not yet taken by usrsctp.
  size_t pendingResets() const { return pendingResets_.size(); }
  size_t queuedBytes() const { return queuedBytes_; }
  // The largest SCTP packet to send. Before the association is up this sets the size it
  // starts with; after, only a smaller size takes effect (usrsctp never raises the size
  // of a live association).
  void setPathMtu(uint16_t bytes);
  // The most setPathMtu() can choose before the association is up.
  static constexpr uint16_t kLargestPathMtu = 1500;
  uint16_t pathMtu() const { return options_.mtu; }

  // UsrsctpEndpoint
  void sendPacket(std::span<const uint8_t> packet) override;
  void service() override;

 private:
  SctpTransport(boost::asio::io_context& io, DatagramTransport& lower, Options options,
                Handlers handlers);

  struct Outgoing {
    uint16_t stream;
    uint32_t ppid;
    std::vector<uint8_t> data;
    SendOptions opts;
    bool reset = false;  // a stream reset marker, not a message
  };

  void receivePacket(std::span<const uint8_t> packet);
  void holdSack(std::span<const uint8_t> packet);
  void readAll();
  void handleNotification(const uint8_t* data, size_t len);
  void flush();
  bool trySend(Outgoing& m);
  void tryResets();
  bool applyPathMtu(uint16_t bytes, uint32_t association);
  void setState(TransportState s, base::Error error = {});
  void releaseSocket();

  DatagramTransport& lower_;
  Options options_;
  Handlers handlers_;
  TransportState state_ = TransportState::kNew;
  uintptr_t id_ = 0;
  struct socket* sock_ = nullptr;
  uint16_t outboundStreams_ = 0;
  uint16_t inboundStreams_ = 0;

  std::deque<Outgoing> queue_;
  size_t queuedBytes_ = 0;
  std::set<uint16_t> pendingResets_;  // due, waiting for usrsctp to accept them
  boost::asio::steady_timer resetRetry_;
  int resetRetries_ = 0;                   // in a row, while usrsctp was busy with an earlier reset
  std::map<uint16_t, int> resetFailures_;  // answers that reported a failure, by stream
  // A plain SACK waiting for the end of the input being handled, and the packets with DATA
  // that came since a SACK last left.
  static constexpr int kDataPacketsPerSack = 2;
  std::vector<uint8_t> heldSack_;
  bool sackFlushPosted_ = false;
  int dataSinceSack_ = 0;
  bool inInput_ = false;  // inside usrsctp's handling of an arriving packet
  std::map<uint16_t, std::vector<uint8_t>> partial_;  // reassembly by stream
  std::set<uint16_t> oversized_;                      // dropping the rest of a message
  // As large as the largest message taken, so that a message that has fully arrived is read
  // whole; left uninitialised, its untouched pages cost no memory.
  std::unique_ptr<uint8_t[]> readBuffer_;
  bool flushing_ = false;
};

}  // namespace rtc::sctp

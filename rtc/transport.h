// A datagram transport in the stack's chain (ICE below DTLS below SCTP). Each layer is a
// DatagramTransport over the one below it. Every call and callback runs on the stack's
// network thread (the io_context of the peer connection).
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <utility>

namespace rtc {

// The life of a secure transport in the chain (DTLS, SCTP): Closed when it ended
// cleanly (either side), Failed when it ended on an error.
enum class TransportState { kNew, kConnecting, kConnected, kClosed, kFailed };
const char* toString(TransportState state);

class DatagramTransport {
 public:
  using Receiver = std::function<void(std::span<const uint8_t>)>;

  virtual ~DatagramTransport() = default;

  // Sends one datagram to the peer. Returns false when it cannot be sent now (no usable
  // path yet, or closed); a datagram transport may drop silently as well.
  virtual bool send(std::span<const uint8_t> data) = 0;

  // Sets the one receiver of datagrams that come up from this layer.
  void onReceive(Receiver fn) { receiver_ = std::move(fn); }

 protected:
  void deliver(std::span<const uint8_t> data) {
    if (receiver_) receiver_(data);
  }

 private:
  Receiver receiver_;
};

}  // namespace rtc

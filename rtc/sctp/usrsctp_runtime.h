// The process-wide usrsctp instance. usrsctp is initialised once, without threads of its own
// (usrsctp_timers drives its timers); every association registers here under an id that usrsctp
// hands back in its callbacks, so packets and wake-ups from any usrsctp thread find their
// association's network thread, and nothing reaches an association that has gone.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>

#include <boost/asio/io_context.hpp>

struct socket;  // usrsctp's socket

namespace rtc::sctp {

// What usrsctp's callbacks need from an association; implemented by SctpTransport.
class UsrsctpEndpoint {
 public:
  virtual ~UsrsctpEndpoint() = default;
  // A packet to put on the wire. Runs on the network thread.
  virtual void sendPacket(std::span<const uint8_t> packet) = 0;
  // The socket may be readable or writable. Runs on the network thread.
  virtual void service() = 0;
};

namespace usrsctp {

// Initialises usrsctp on first use; later calls do nothing.
void ensureInitialised();

// Registers `endpoint`, which lives on `io`'s thread, and returns its id; initialises usrsctp
// first, since registering starts the timers. Throws std::system_error, registering nothing,
// when the timer thread cannot be made.
uintptr_t add(boost::asio::io_context& io, std::weak_ptr<UsrsctpEndpoint> endpoint);
// Unregisters an id; callbacks for it are dropped from now on.
void remove(uintptr_t id);

// usrsctp callbacks, for usrsctp_init and usrsctp_set_upcall.
int onPacket(void* addr, void* buffer, size_t length, uint8_t tos, uint8_t setDf) noexcept;
void onUpcall(struct socket* sock, void* arg, int flags) noexcept;

}  // namespace usrsctp
}  // namespace rtc::sctp

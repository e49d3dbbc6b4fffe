#include "rtc/sctp/usrsctp_runtime.h"

#include <usrsctp.h>

#include <atomic>
#include <mutex>
#include <unordered_map>
#include <vector>

#include <boost/asio/post.hpp>

#include "rtc/sctp/checksum.h"
#include "rtc/sctp/usrsctp_timers.h"

namespace rtc::sctp::usrsctp {
namespace {

struct Entry {
  boost::asio::io_context* io;
  std::weak_ptr<UsrsctpEndpoint> endpoint;
  // One pending service() post at a time; further wake-ups fold into it.
  std::shared_ptr<std::atomic<bool>> servicePosted;
};

std::mutex registryMu;
std::unordered_map<uintptr_t, Entry>& registry() {
  static auto* r = new std::unordered_map<uintptr_t, Entry>();  // outlives usrsctp's threads
  return *r;
}
uintptr_t nextId = 1;

}  // namespace

void ensureInitialised() {
  static std::once_flag once;
  std::call_once(once, [] {
    // No threads of usrsctp's own: their timer ticks for ever, and as root it would also
    // open raw SCTP sockets and take in any SCTP packet sent to the host, which nothing
    // here needs (packets come and go through DTLS only). Timers are driven by
    // usrsctp_timers.
    usrsctp_init_nothreads(0, &onPacket, nullptr);
    // The association runs inside DTLS: no ECN, no address reconfiguration, and the
    // peers expect no authentication chunk.
    usrsctp_sysctl_set_sctp_ecn_enable(0);
    usrsctp_sysctl_set_sctp_asconf_enable(0);
    usrsctp_sysctl_set_sctp_auth_enable(0);
    usrsctp_sysctl_set_sctp_blackhole(2);
    // Enough queued chunks for a large send buffer of MTU-sized fragments.
    usrsctp_sysctl_set_sctp_max_chunks_on_queue(1 << 16);
    // Timers suited to an interactive path rather than the kernel's defaults.
    usrsctp_sysctl_set_sctp_rto_initial_default(1000);
    usrsctp_sysctl_set_sctp_rto_min_default(200);
    usrsctp_sysctl_set_sctp_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_init_rto_max_default(10000);
    usrsctp_sysctl_set_sctp_delayed_sack_time_default(20);
    // DTLS already authenticates every packet, so incoming checksums are not verified,
    // and outgoing ones are stamped in onPacket with the faster hardware CRC.
    usrsctp_enable_crc32c_offload();
  });
}

uintptr_t add(boost::asio::io_context& io, std::weak_ptr<UsrsctpEndpoint> endpoint) {
  // The timer thread may tick as soon as it runs, and a tick must find usrsctp set up.
  ensureInitialised();
  uintptr_t id;
  {
    std::lock_guard lock(registryMu);
    id = nextId++;
    registry()[id] = Entry{&io, std::move(endpoint), std::make_shared<std::atomic<bool>>(false)};
  }
  try {
    timersNeeded();
  } catch (...) {
    // No timer thread could be made: the association is not made either.
    std::lock_guard lock(registryMu);
    registry().erase(id);
    throw;
  }
  return id;
}

void remove(uintptr_t id) {
  size_t erased;
  {
    std::lock_guard lock(registryMu);
    erased = registry().erase(id);
  }
  if (erased != 0) timersReleased();
}

// The callbacks below run inside usrsctp, on any of its threads. An association's
// io_context outlives its registration (the association is destroyed before it), so
// whatever is handed to it is posted while the registry's lock keeps the entry in place:
// once remove() has returned, nothing reaches that io_context any more. Nothing may
// unwind through usrsctp: a failure drops the packet (SCTP sends it again) or the wake-up.

int onPacket(void* addr, void* buffer, size_t length, uint8_t, uint8_t) noexcept {
  auto* bytes = static_cast<uint8_t*>(buffer);
  try {
    std::shared_ptr<UsrsctpEndpoint> here;  // set when called on the association's thread
    {
      std::lock_guard lock(registryMu);
      auto it = registry().find(reinterpret_cast<uintptr_t>(addr));
      if (it == registry().end()) return 0;
      stampChecksum({bytes, length});
      const Entry& e = it->second;
      if (e.io->get_executor().running_in_this_thread()) {
        here = e.endpoint.lock();
        if (!here) return 0;
      } else {
        // The timer thread, or a sender's own thread: copy and hand over.
        boost::asio::post(*e.io,
                          [w = e.endpoint, packet = std::vector<uint8_t>(bytes, bytes + length)] {
                            if (auto ep = w.lock()) ep->sendPacket(packet);
                          });
        return 0;
      }
    }
    // Called from inside a usrsctp call made on the network thread: send now.
    here->sendPacket({bytes, length});
  } catch (...) {
    return -1;
  }
  return 0;
}

void onUpcall(struct socket*, void* arg, int) noexcept {
  std::lock_guard lock(registryMu);
  auto it = registry().find(reinterpret_cast<uintptr_t>(arg));
  if (it == registry().end()) return;
  const Entry& e = it->second;
  // Always posted: the upcall may run inside usrsctp with its locks held.
  if (e.servicePosted->exchange(true)) return;
  try {
    boost::asio::post(*e.io, [w = e.endpoint, flag = e.servicePosted] {
      flag->store(false);
      if (auto ep = w.lock()) ep->service();
    });
  } catch (...) {
    // Not posted: the next wake-up must be able to try again.
    e.servicePosted->store(false);
  }
}

}  // namespace rtc::sctp::usrsctp

// Two datagram transports joined in memory on one io_context, for testing the stack's
// layers without sockets. Delivery is always posted (never re-entrant), and the link can
// drop, reorder or swallow datagrams deterministically.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <memory>
#include <random>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>

#include "rtc/transport.h"

namespace rtc::testing {

struct LinkOptions {
  double loss = 0;     // probability that a datagram is dropped
  double reorder = 0;  // probability that a datagram is held back behind the next one
  uint32_t seed = 1;
  size_t maxDatagram = 0;  // larger datagrams are lost, as on a path with a smaller MTU (0: none)
  // What has arrived for an end is handed over in one handler, as one read of many datagrams
  // from a socket does, rather than one handler per datagram.
  bool batch = false;
};

class MemoryLink {
 public:
  class End final : public DatagramTransport {
   public:
    bool send(std::span<const uint8_t> data) override { return link_->carry(*this, data); }
    // While muted, everything this end sends is lost (a peer that stopped answering).
    void mute(bool on) { muted_ = on; }
    uint64_t sent() const { return sent_; }
    uint64_t sentBytes() const { return sentBytes_; }
    // The largest datagram that got through since the last clear.
    size_t largestCarried() const { return largestCarried_; }
    // Datagrams of fewer than 128 bytes: acknowledgements and control, beside data.
    uint64_t sentSmall() const { return sentSmall_; }
    void clearLargest() { largestCarried_ = 0; }

   private:
    friend class MemoryLink;
    void receive(std::span<const uint8_t> data) { deliver(data); }
    MemoryLink* link_ = nullptr;
    End* peer_ = nullptr;
    bool muted_ = false;
    uint64_t sent_ = 0;
    uint64_t sentBytes_ = 0;
    uint64_t sentSmall_ = 0;
    size_t largestCarried_ = 0;
    std::vector<std::vector<uint8_t>> inbox_;  // batched delivery
    bool drainPosted_ = false;
    std::vector<uint8_t> held_;
    bool holding_ = false;
  };

  MemoryLink(boost::asio::io_context& io, LinkOptions options = {})
      : io_(io), options_(options), rng_(options.seed), alive_(std::make_shared<int>(0)) {
    a_.link_ = b_.link_ = this;
    a_.peer_ = &b_;
    b_.peer_ = &a_;
  }

  End& a() { return a_; }
  End& b() { return b_; }

 private:
  bool carry(End& from, std::span<const uint8_t> data) {
    ++from.sent_;
    from.sentBytes_ += data.size();
    if (data.size() < 128) ++from.sentSmall_;
    if (from.muted_) return true;
    if (options_.maxDatagram != 0 && data.size() > options_.maxDatagram) return true;
    from.largestCarried_ = std::max(from.largestCarried_, data.size());
    std::uniform_real_distribution<double> coin(0, 1);
    if (options_.loss > 0 && coin(rng_) < options_.loss) return true;
    std::vector<uint8_t> copy(data.begin(), data.end());
    if (options_.reorder > 0 && !from.holding_ && coin(rng_) < options_.reorder) {
      from.held_ = std::move(copy);
      from.holding_ = true;
      return true;
    }
    post(from.peer_, std::move(copy));
    if (from.holding_) {
      from.holding_ = false;
      post(from.peer_, std::move(from.held_));
    }
    return true;
  }

  void post(End* to, std::vector<uint8_t> data) {
    std::weak_ptr<int> alive = alive_;
    if (options_.batch) {
      to->inbox_.push_back(std::move(data));
      if (to->drainPosted_) return;
      to->drainPosted_ = true;
      boost::asio::post(io_, [to, alive] {
        if (alive.expired()) return;
        to->drainPosted_ = false;
        auto batch = std::move(to->inbox_);
        to->inbox_.clear();
        for (const auto& d : batch) {
          if (alive.expired()) return;
          to->receive(d);
        }
      });
      return;
    }
    boost::asio::post(io_, [to, alive, data = std::move(data)] {
      if (!alive.expired()) to->receive(data);
    });
  }

  boost::asio::io_context& io_;
  LinkOptions options_;
  std::mt19937 rng_;
  End a_, b_;
  std::shared_ptr<int> alive_;
};

}  // namespace rtc::testing

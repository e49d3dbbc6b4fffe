// The application's peer connection handlers. Set from any thread, read on the callback
// executor just before each call, so a handler set late still sees later events.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>

#include "rtc/datachannel/data_channel.h"
#include "rtc/peer_connection/types.h"

namespace rtc {

class HandlerRegistry {
 public:
  using LocalCandidateHandler = std::function<void(std::optional<IceCandidateInit>)>;
  using StateHandler = std::function<void(PeerConnectionState)>;
  using DataChannelHandler = std::function<void(std::shared_ptr<DataChannel>)>;
  using PairHandler = std::function<void(const CandidatePair&)>;

  void setLocalCandidate(LocalCandidateHandler fn) { set(localCandidate_, std::move(fn)); }
  void setState(StateHandler fn) { set(state_, std::move(fn)); }
  void setDataChannel(DataChannelHandler fn) { set(dataChannel_, std::move(fn)); }
  void setPair(PairHandler fn) { set(pair_, std::move(fn)); }

  LocalCandidateHandler localCandidate() const { return get(localCandidate_); }
  StateHandler state() const { return get(state_); }
  DataChannelHandler dataChannel() const { return get(dataChannel_); }
  PairHandler pair() const { return get(pair_); }

 private:
  template <class Fn>
  void set(Fn& slot, Fn fn) {
    std::lock_guard lock(mu_);
    slot = std::move(fn);
  }
  template <class Fn>
  Fn get(const Fn& slot) const {
    std::lock_guard lock(mu_);
    return slot;
  }

  mutable std::mutex mu_;
  LocalCandidateHandler localCandidate_;
  StateHandler state_;
  DataChannelHandler dataChannel_;
  PairHandler pair_;
};

}  // namespace rtc

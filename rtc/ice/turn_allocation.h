// The client side of one TURN allocation (RFC 8656) without I/O: long-term credentials
// with REALM and NONCE, Allocate, Refresh, CreatePermission and ChannelBind, and the
// wrapping of peer data in Send indications or ChannelData. The owner sends the requests
// it hands out as STUN transactions and reports their responses and time-outs back.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "rtc/ice/types.h"
#include "rtc/stun/channel_data.h"
#include "rtc/stun/message.h"

namespace rtc::ice {

enum class TurnRequestKind { kAllocate, kRefresh, kPermission, kChannelBind };

struct TurnRequest {
  TurnRequestKind kind = TurnRequestKind::kAllocate;
  stun::Message message;
  std::vector<uint8_t> key;  // MESSAGE-INTEGRITY key; empty before the server's challenge
  asio::ip::address peerIp;  // kPermission
  TransportAddress peer;     // kChannelBind
  uint16_t channel = 0;      // kChannelBind
  uint32_t lifetime = 0;     // kRefresh
  int staleRetries = 0;

  std::vector<uint8_t> encode() const { return message.encode(key, true); }
};

struct TurnEvent {
  enum class Kind { kAllocated, kFailed, kPermissionReady, kPermissionFailed, kChannelBound };
  Kind kind = Kind::kFailed;
  asio::ip::address peerIp;
  TransportAddress peer;
  std::string error;  // kFailed: a fixed sentence, never the credentials
};

class TurnAllocation {
 public:
  enum class State { kIdle, kAllocating, kAllocated, kFailed, kClosed };

  static constexpr uint32_t kRequestedLifetime = 600;
  static constexpr Duration kPermissionRefresh = std::chrono::seconds(240);
  static constexpr Duration kChannelRefresh = std::chrono::seconds(540);
  // The shortest wait between two refreshes of the allocation, whatever lifetime the
  // server grants: one that grants a second or two would have us refresh every round trip.
  static constexpr Duration kMinRefreshInterval = std::chrono::seconds(5);

  TurnAllocation(std::string username, std::string password)
      : username_(std::move(username)), password_(std::move(password)) {}

  // Queues the first, unauthenticated Allocate.
  void start();

  std::vector<TurnRequest> takeRequests() { return std::exchange(requests_, {}); }
  std::vector<TurnEvent> takeEvents() { return std::exchange(events_, {}); }

  // False when the answer is not believed (it lacks a valid MESSAGE-INTEGRITY where one is
  // due): the transaction should keep waiting for the genuine one.
  bool onResponse(const TurnRequest& request, const stun::Message& response,
                  std::span<const uint8_t> raw, TimePoint now);
  void onTimeout(const TurnRequest& request);
  // Queues the refreshes that are due.
  void tick(TimePoint now);
  std::optional<TimePoint> nextDeadline() const;

  // Installs (and keeps refreshing) a permission for `peer`.
  void requestPermission(const asio::ip::address& peer);
  bool permitted(const asio::ip::address& peer) const;
  // Binds a channel to `peer`, so its data goes as ChannelData.
  void requestChannel(const TransportAddress& peer);

  // `data` for `peer` as the server expects it: ChannelData once a channel is bound, a
  // Send indication before. Empty without a permission for the peer.
  std::vector<uint8_t> wrap(const TransportAddress& peer, std::span<const uint8_t> data,
                            bool padChannelData) const;
  // The ChannelData header for `size` bytes to `peer` over a datagram transport, the data
  // to follow it unchanged; nullopt until a channel is bound (wrap() then).
  std::optional<std::array<uint8_t, 4>> channelHeader(const TransportAddress& peer,
                                                      size_t size) const;
  // Hands the peer data in a Data indication or ChannelData from the server to `fn`.
  // False when `packet` is neither.
  bool unwrap(
      std::span<const uint8_t> packet,
      const std::function<void(const TransportAddress&, std::span<const uint8_t>)>& fn) const;

  // Refresh with LIFETIME 0, encoded, for the allocation's release; nullopt when there is
  // no allocation. The allocation is closed afterwards.
  std::optional<std::vector<uint8_t>> release();

  State state() const { return state_; }
  const TransportAddress& relayed() const { return relayed_; }
  const std::optional<TransportAddress>& mapped() const { return mapped_; }

 private:
  struct Permission {
    bool installed = false;
    bool pending = false;
    bool failed = false;
    TimePoint refreshAt{};
  };
  struct Channel {
    uint16_t number = 0;
    bool bound = false;
    bool pending = false;
    TimePoint refreshAt{};
  };

  TurnRequest make(TurnRequestKind kind, stun::Method method);
  void queueAllocate();
  void queueRefresh(uint32_t lifetime);
  void queuePermission(const asio::ip::address& peer);
  void queueChannelBind(const TransportAddress& peer, uint16_t number);
  void retry(const TurnRequest& request);
  void fail(std::string error);
  void scheduleRefresh(uint32_t lifetime, TimePoint now);
  void onSuccess(const TurnRequest& request, const stun::Message& response, TimePoint now);
  void onFailure(const TurnRequest& request, std::string error);

  std::string username_;
  std::string password_;
  std::string realm_;
  std::string nonce_;
  std::vector<uint8_t> key_;
  State state_ = State::kIdle;
  TransportAddress relayed_;
  std::optional<TransportAddress> mapped_;
  TimePoint refreshAt_{};
  bool refreshPending_ = false;
  std::map<asio::ip::address, Permission> permissions_;
  std::map<TransportAddress, Channel> channels_;
  uint16_t nextChannel_ = stun::kMinChannel;
  std::vector<TurnRequest> requests_;
  std::vector<TurnEvent> events_;
};

}  // namespace rtc::ice

// The entry object of the connectivity core: it owns a completed configuration, validates
// tickets, guards connect tokens against replay and establishes sessions.
#pragma once

#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <unordered_map>

#include "base/context.h"
#include "base/crypto.h"
#include "base/result.h"
#include "p2pcore/config.h"
#include "p2pcore/platform/dial_platform.h"
#include "p2pcore/time.h"
#include "p2pcore/types.h"

namespace p2pcore {

class Session;
using SessionPtr = std::shared_ptr<Session>;

class Client {
 public:
  using DialFunc = std::function<base::Result<SessionPtr>(
      const base::ContextPtr& ctx, const SessionRequest& request, const SessionTicket& ticket)>;

  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  const Config& config() const { return config_; }

  // The request checks, then the ticket policy against this client's configuration.
  base::Error validateSessionTicket(const SessionRequest& request,
                                    const SessionTicket& ticket) const;

  // Every check connectTicket makes before it reserves the connect token: nothing is
  // recorded and nothing touches the network.
  base::Error checkConnectTicket(const SessionRequest& request, const SessionTicket& ticket) const;

  // Checks, reserves the ticket's connect token (a ticket opens at most one attempt) and
  // establishes the session within the budget of the request's transport policy.
  base::Result<SessionPtr> connectTicket(const base::ContextPtr& ctx, const SessionRequest& request,
                                         const SessionTicket& ticket);

  // None when the token is now reserved until `expiresAt`; else a plain error "connect token
  // replay detected" or "connect token replay cache is full".
  base::Error reserveConnectToken(std::string_view token, Time expiresAt);

  // The connect budget for a transport policy.
  Duration connectBudget(const TransportPolicy& policy) const;

  Time now() const { return clock_(); }

  // The establishment step of connectTicket. Set to dial() by newClient; tests replace it before
  // the client is shared.
  DialFunc dialSession;

  // Replaces the wall clock (tests). Call before the client is shared.
  void setClock(WallClock clock) { clock_ = std::move(clock); }
  const WallClock& clock() const { return clock_; }

  // Replaces the peer connection and signaling socket makers (tests). Call before the client
  // is shared.
  void setDialPlatform(DialPlatform platform) { dialPlatform_ = std::move(platform); }

  static constexpr size_t kMaxRecentTokens = 2048;

 private:
  friend base::Result<std::shared_ptr<Client>> newClient(Config config);
  explicit Client(Config config);

  // Session establishment proper.
  base::Result<SessionPtr> dial(const base::ContextPtr& ctx, const SessionRequest& request,
                                const SessionTicket& ticket);

  struct DigestHash {
    size_t operator()(const base::crypto::Sha256Digest& d) const {
      size_t h;
      static_assert(sizeof h <= sizeof d);
      std::memcpy(&h, d.data(), sizeof h);
      return h;
    }
  };

  const Config config_;
  WallClock clock_ = systemNow;
  DialPlatform dialPlatform_ = stackDialPlatform();
  std::mutex tokenMu_;
  std::unordered_map<base::crypto::Sha256Digest, Time, DigestHash> recentTokens_;
};

// Completes `config` (defaults and bounds, in order) and makes a Client; or an `Error`
// SDK_INVALID_CONFIG naming the first rule that failed.
base::Result<std::shared_ptr<Client>> newClient(Config config);

}  // namespace p2pcore

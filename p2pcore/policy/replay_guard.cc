/*
 * Reserves each connect token once by storing its SHA-256 digest with the token's expiry. Every
 * call first purges expired digests under tokenMu_, then refuses a repeat, or any new token once
 * the cache holds kMaxRecentTokens entries.
 */
#include "base/crypto.h"
#include "p2pcore/client.h"

namespace p2pcore {

base::Error Client::reserveConnectToken(std::string_view token, Time expiresAt) {
  const Time now = clock_();
  const base::crypto::Sha256Digest key = base::crypto::sha256(token);
  std::lock_guard lock(tokenMu_);
  // An entry whose expiry equals now counts as expired and is removed.
  std::erase_if(recentTokens_, [now](const auto& entry) { return entry.second <= now; });
  if (recentTokens_.contains(key)) return base::Error::make("connect token replay detected");
  if (recentTokens_.size() >= kMaxRecentTokens) {
    return base::Error::make("connect token replay cache is full");
  }
  recentTokens_.emplace(key, expiresAt);
  return {};
}

}  // namespace p2pcore

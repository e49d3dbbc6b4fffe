/*
 * Refuses a second use of a connect token by keeping its SHA-256 digest until the given expiry;
 * under tokenMu, expired digests are purged before the repeat and capacity checks.
 */
#include "base/crypto.h"
#include "p2pcore/client.h"

namespace p2pcore {

base::Error Client::reserveConnectToken(std::string_view token, Time expiresAt) {
  const Time now = clock_();
  const base::crypto::Sha256Digest key = base::crypto::sha256(token);
  std::lock_guard lock(tokenMu);
  // Expiry equal to now counts as expired.
  std::erase_if(recentTokens, [now](const auto& entry) { return entry.second <= now; });
  if (recentTokens.contains(key)) return base::Error::make("connect token replay detected");
  if (recentTokens.size() >= kMaxRecentTokens) {
    return base::Error::make("connect token replay cache is full");
  }
  recentTokens.emplace(key, expiresAt);
  return {};
}

}  // namespace p2pcore

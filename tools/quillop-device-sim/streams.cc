/*
 * Keeps minted stream grants in a map keyed by stream id under one mutex. find hands out copies of
 * a grant, and presentToken compares a connect token, marks it used and reports the outcome as a
 * TokenCheck.
 */
#include "tools/quillop-device-sim/streams.h"

#include <openssl/crypto.h>

namespace devsim {

void StreamTable::add(StreamGrant grant) {
  std::lock_guard lock(mu_);
  std::string id = grant.streamId;
  // Adding an id again replaces its grant and clears its used flag.
  streams_[id] = Entry{std::move(grant), false};
}

std::optional<StreamGrant> StreamTable::find(const std::string& streamId) const {
  std::lock_guard lock(mu_);
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return std::nullopt;
  return it->second.grant;
}

TokenCheck StreamTable::presentToken(const std::string& streamId, const std::string& token,
                                     WallClock::time_point now) {
  std::lock_guard lock(mu_);
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return TokenCheck::kMismatched;
  Entry& e = it->second;
  const std::string& want = e.grant.connectToken;
  bool same =
      token.size() == want.size() && CRYPTO_memcmp(token.data(), want.data(), want.size()) == 0;
  if (!same) return TokenCheck::kMismatched;
  if (e.used) return TokenCheck::kReused;
  e.used = true;
  // The token is used up before the expiry test, so a late match reports kExpired once and kReused
  // afterwards.
  if (now >= e.grant.connectExpiresAt) return TokenCheck::kExpired;
  return TokenCheck::kMatched;
}

}  // namespace devsim

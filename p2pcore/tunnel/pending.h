// The bookkeeping of one HTTP exchange in flight over a session, and the outcome handed to
// the request that waits for it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "base/sync.h"

namespace p2pcore {

using HeaderMap = std::map<std::string, std::vector<std::string>>;

struct ResponseResult {
  int status = 0;
  HeaderMap header;
  std::string body;
  base::Error err;  // when present the other fields are empty
};

// Guarded by the tunnel's pendingMu_.
struct PendingResponse {
  bool started = false;
  int status = 0;
  HeaderMap header;
  std::string body;
  // Body bytes already moved into the delivered result; they stay counted in the session's
  // buffered total until the entry is removed.
  int64_t deliveredBody = 0;
  // Capacity 1: the single outcome, so delivering it never waits.
  std::shared_ptr<base::Channel<ResponseResult>> result =
      std::make_shared<base::Channel<ResponseResult>>(1);
  bool completed = false;
};

}  // namespace p2pcore

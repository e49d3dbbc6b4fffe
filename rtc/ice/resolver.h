// How the agent turns STUN/TURN server names (and remote candidates' host names) into
// addresses. The owner may plug in its own, for instance one that refuses some results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/ice/types.h"

namespace rtc::ice {

class Resolver {
 public:
  virtual ~Resolver() = default;
  // Every address of `host` (an IP address resolves to itself), or an error. May block,
  // for as long as it likes: the agent calls it off its network thread and stops waiting
  // for it at its deadline. May be called from several threads at once.
  virtual base::Result<std::vector<asio::ip::address>> resolve(const std::string& host,
                                                               uint16_t port) = 0;
};

// The operating system's resolver.
std::shared_ptr<Resolver> systemResolver();

}  // namespace rtc::ice

// Local network interface enumeration: the addresses host candidates come from.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "rtc/ice/types.h"

namespace rtc::ice {

struct NetworkAddress {
  std::string interfaceName;
  asio::ip::address address;
};

class InterfaceEnumerator {
 public:
  virtual ~InterfaceEnumerator() = default;
  // The usable addresses: IPv4 and global IPv6 of interfaces that are up, not loopback.
  virtual base::Result<std::vector<NetworkAddress>> enumerate() = 0;
};

// The operating system's interfaces.
std::shared_ptr<InterfaceEnumerator> systemInterfaces();

}  // namespace rtc::ice

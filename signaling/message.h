#pragma once

#include <string>

namespace signaling {

// One WebSocket message as read: its payload and whether it came as text or binary.
struct Message {
  std::string bytes;
  bool isText = false;
};

}  // namespace signaling

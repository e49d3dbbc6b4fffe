// What the gateway and the device saw, one JSON object per line, for people and tests:
// {"event":"upgrade",...}. Secrets (connect tokens, TURN credentials, ICE passwords) are
// never handed to it; callers log names, types, sizes and verdicts.
#pragma once

#include <cstdio>
#include <mutex>
#include <string>

#include "base/json_value.h"
#include "base/result.h"

namespace devsim {

class EventLog {
 public:
  // Standard error.
  EventLog() = default;
  // Appends to `path`.
  static base::Result<std::unique_ptr<EventLog>> open(const std::string& path);
  ~EventLog();
  EventLog(const EventLog&) = delete;
  EventLog& operator=(const EventLog&) = delete;

  // Writes `fields` (an object) with "event" and a "time" member added, and flushes.
  void write(const std::string& event, base::json::Value fields = base::json::Value::object({}));

 private:
  std::mutex mu_;
  std::FILE* out_ = stderr;
  bool owned_ = false;
};

}  // namespace devsim

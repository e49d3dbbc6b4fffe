/*
 * Writes each event as one JSON line stamped with a UTC millisecond time, either to standard error
 * or to a file opened for appending. The mutex covers the write and the flush, so lines from
 * different threads never interleave.
 */
#include "tools/quillop-device-sim/event_log.h"

#include <chrono>
#include <ctime>
#include <memory>

#include "base/json_write.h"

namespace devsim {
namespace {

std::string nowText() {
  auto now = std::chrono::system_clock::now();
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[40];
  // strftime returns the length of the seconds part, so the milliseconds and the Z are appended
  // right after it. The milliseconds are the remainder below one second: 12345 ms since the epoch
  // gives ".345".
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03dZ", static_cast<int>(ms));
  return buf;
}

}  // namespace

base::Result<std::unique_ptr<EventLog>> EventLog::open(const std::string& path) {
  std::FILE* f = std::fopen(path.c_str(), "a");
  if (f == nullptr) return base::Error::make("cannot open the log file");
  auto log = std::make_unique<EventLog>();
  log->out_ = f;
  log->owned_ = true;
  return log;
}

EventLog::~EventLog() {
  // Only a log made by open owns its file and closes it; the default log writes to stderr and
  // leaves it open.
  if (owned_) std::fclose(out_);
}

void EventLog::write(const std::string& event, base::json::Value fields) {
  fields.set("event", event);
  fields.set("time", nowText());
  std::string line = base::json::write(fields);
  line.push_back('\n');
  std::lock_guard lock(mu_);
  std::fwrite(line.data(), 1, line.size(), out_);
  std::fflush(out_);
}

}  // namespace devsim

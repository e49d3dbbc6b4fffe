/*
 * Checks the log line format and concurrent writes. formatLine renders one newline-terminated
 * line: a timestamp in the process's local time, a level, the message and key=value attributes.
 * warn emits such lines at level WARN, and a Capture collects them. TimeZone switches TZ for a
 * test's scope so local time is predictable.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

namespace {

// "YYYY/MM/DD HH:MM:SS " followed by `rest`.
bool stampedLine(const std::string& line, const std::string& rest) {
  // Each d in shape must be a digit and every other character must match exactly; rest must then
  // follow with nothing extra.
  const std::string shape = "dddd/dd/dd dd:dd:dd ";
  if (line.size() != shape.size() + rest.size()) return false;
  for (size_t i = 0; i < shape.size(); ++i) {
    const bool digit = line[i] >= '0' && line[i] <= '9';
    if (shape[i] == 'd' ? !digit : line[i] != shape[i]) return false;
  }
  return line.compare(shape.size(), std::string::npos, rest) == 0;
}

// Sets the process's time zone for the scope of a test.
class TimeZone {
 public:
  // tzset makes the C library reread TZ, so local-time conversion sees the new zone. The
  // destructor restores the saved value, or unsets TZ when none was saved, and calls tzset again.
  explicit TimeZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~TimeZone() {
    if (saved_.empty()) {
      unsetenv("TZ");
    } else {
      setenv("TZ", saved_.c_str(), 1);
    }
    tzset();
  }

 private:
  std::string saved_;
};

TEST(LogFormat, WritesLocalTimeLevelMessageAndAttributes) {
  // 2025-01-02T03:04:05Z
  const auto when = std::chrono::system_clock::from_time_t(1735787045);
  struct Case {
    const char* tz;
    std::string message;
    std::vector<std::pair<std::string, std::string>> attrs;
    std::string want;
  };
  // POSIX TZ offsets count west as positive, so XYZ+4 moves 03:04:05 back four hours to 23:04:05
  // on the previous day. An empty value, or one holding a blank, quote or line feed, is quoted
  // with backslash escapes, while a plain value such as 1 stays bare.
  const std::vector<Case> cases = {
      {"UTC0",
       "P2P signaling stage failed",
       {{"stage", "signaling_dial"}},
       "2025/01/02 03:04:05 WARN P2P signaling stage failed stage=signaling_dial\n"},
      // Nine hours east of UTC: the local date and time are written.
      {"XYZ-9", "m", {}, "2025/01/02 12:04:05 WARN m\n"},
      {"XYZ+4", "m", {{"a", "1"}, {"b", "two"}}, "2025/01/01 23:04:05 WARN m a=1 b=two\n"},
      // A value stays on one line and stays readable as one value.
      {"UTC0",
       "m",
       {{"k", "two words"}, {"e", ""}, {"q", "a\"b\nc=d"}},
       "2025/01/02 03:04:05 WARN m k=\"two words\" e=\"\" q=\"a\\\"b\\nc=d\"\n"},
  };
  for (const Case& c : cases) {
    TimeZone zone(c.tz);
    std::vector<base::log::Attr> attrs;
    for (const auto& [k, v] : c.attrs) attrs.push_back({k, v});
    const std::string got = base::log::formatLine(when, "WARN", c.message, attrs);
    EXPECT_EQ(got, c.want) << c.tz << " " << c.message;
  }
}

// Four threads each warn 200 times, and all 800 lines must arrive whole, stamped and unmixed, with
// each thread's count matching. The stage digit sits 12 characters after the match, the length of
// stage=stage_. That works because thread numbers stay single digits.
TEST(LogWarn, LinesFromManyThreadsArriveWholeInTheCapture) {
  base::log::Capture capture;
  constexpr int kThreads = 4, kPerThread = 200;
  std::vector<std::thread> workers;
  for (int t = 0; t < kThreads; ++t) {
    workers.emplace_back([t] {
      const std::string stage = "stage_" + std::to_string(t);
      for (int i = 0; i < kPerThread; ++i) {
        base::log::warn("P2P signaling stage failed", {{"stage", stage}});
      }
    });
  }
  for (auto& w : workers) w.join();
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), size_t{kThreads * kPerThread});
  std::vector<int> perStage(kThreads, 0);
  for (const auto& line : lines) {
    const size_t at = line.find("stage=stage_");
    ASSERT_NE(at, std::string::npos) << line;
    const int stage = line[at + 12] - '0';
    ASSERT_TRUE(stage >= 0 && stage < kThreads) << line;
    ++perStage[stage];
    EXPECT_TRUE(stampedLine(
        line, "WARN P2P signaling stage failed stage=stage_" + std::to_string(stage) + "\n"))
        << line;
  }
  for (int count : perStage) EXPECT_EQ(count, kPerThread);
}

}  // namespace

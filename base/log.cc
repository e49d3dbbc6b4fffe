/*
 * Formats warning records as single text lines and sends each one either to standard error or to
 * the innermost live Capture. warn builds the whole line before taking the shared sink mutex, so
 * the lock is held only for the hand-off, and the capture pointer, the capture stack and each
 * write stay consistent across threads. Values that could break the key=value layout are quoted
 * and escaped; the message and the keys are written as given.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <mutex>

namespace base::log {

namespace {

// A function-local static, so the mutex already exists when another static object's constructor or
// destructor logs or makes a Capture.
std::mutex& sinkMu() {
  static std::mutex mu;
  return mu;
}
Capture* capture = nullptr;  // guarded by sinkMu()

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    // Covers the space and every lower control byte, so an unquoted value never holds a separator;
    // bytes from 0x80 up pass, which keeps UTF-8 text readable.
    if (c <= ' ' || c == '=' || c == '"' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view value) {
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  out += '"';
  for (unsigned char c : value) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        // Other controls become a backslash, 'x' and two lower-case hex digits, so byte 0x01 is
        // written as \x01.
        if (c < ' ' || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 15];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
}

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // nothing sensible to do when standard error is gone
    data.remove_prefix(static_cast<size_t>(n));
  }
}

}  // namespace

std::string formatLine(std::chrono::system_clock::time_point when, std::string_view level,
                       std::string_view message, std::span<const Attr> attrs) {
  const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
  std::tm local{};
  // localtime_r rather than localtime, since warn may run on several threads at once.
  localtime_r(&seconds, &local);
  char stamp[32];
  const size_t stampLen = std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line(stamp, stampLen);
  line += ' ';
  line += level;
  line += ' ';
  line += message;
  for (const Attr& attr : attrs) {
    line += ' ';
    line += attr.key;
    line += '=';
    appendValue(line, attr.value);
  }
  line += '\n';
  return line;
}

void warn(std::string_view message, std::initializer_list<Attr> attrs) {
  const std::string line = formatLine(std::chrono::system_clock::now(), "WARN", message,
                                      std::span<const Attr>(attrs.begin(), attrs.size()));
  std::lock_guard lock(sinkMu());
  if (capture != nullptr) {
    capture->lines_.push_back(line);
    return;
  }
  writeAll(STDERR_FILENO, line);
}

Capture::Capture() {
  std::lock_guard lock(sinkMu());
  previous_ = capture;
  capture = this;
}

Capture::~Capture() {
  std::lock_guard lock(sinkMu());
  capture = previous_;
}

std::vector<std::string> Capture::lines() const {
  std::lock_guard lock(sinkMu());
  return lines_;
}

}  // namespace base::log

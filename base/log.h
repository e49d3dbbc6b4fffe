// The process-wide warning logger: one line per record on standard error,
//   YYYY/MM/DD HH:MM:SS WARN message key=value key=value
// in local time, written with a single write so that lines from several threads never mix.
#pragma once

#include <chrono>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace base::log {

struct Attr {
  std::string_view key;
  std::string_view value;
};

void warn(std::string_view message, std::initializer_list<Attr> attrs = {});

// The line for a record at `when`, line feed included. A value that is empty or holds a
// blank, '=', '"' or a control character is written quoted, so a record stays one line.
std::string formatLine(std::chrono::system_clock::time_point when, std::string_view level,
                       std::string_view message, std::span<const Attr> attrs);

// While alive, lines go to this capture instead of standard error (for tests).
class Capture {
 public:
  Capture();
  ~Capture();
  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

  std::vector<std::string> lines() const;  // each with its line feed

 private:
  friend void warn(std::string_view message, std::initializer_list<Attr> attrs);
  std::vector<std::string> lines_;
  Capture* previous_;
};

}  // namespace base::log

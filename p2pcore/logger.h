// The structured logger a Client reports session state changes to.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace p2pcore {

enum class LogLevel { kDebug, kInfo, kWarn, kError };

struct LogAttr {
  std::string key;
  std::string value;
};

class Logger {
 public:
  virtual ~Logger() = default;
  virtual void log(LogLevel level, std::string_view message, const std::vector<LogAttr>& attrs) = 0;
};

// A logger whose output goes nowhere: the default when a Config names none.
std::shared_ptr<Logger> discardLogger();

}  // namespace p2pcore

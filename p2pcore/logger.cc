/*
 * Supplies one shared no-op logger. The function-local static is built on the first call, and
 * every later call returns that same instance.
 */
#include "p2pcore/logger.h"

namespace p2pcore {
namespace {

class DiscardLogger final : public Logger {
 public:
  void log(LogLevel, std::string_view, const std::vector<LogAttr>&) override {}
};

}  // namespace

std::shared_ptr<Logger> discardLogger() {
  static const auto kLogger = std::make_shared<DiscardLogger>();
  return kLogger;
}

}  // namespace p2pcore

// The simulator as a child process in the test network, driven through its control
// interface, with its event log read back as JSON lines.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/json_value.h"
#include "tests/support/line_process.h"

namespace devsim::testing {

struct MintedLine {
  std::string connectLine;
  std::string sessionId;
  std::string streamId;
};

class SimProcess {
 public:
  // Starts the simulator on gateway.quillop.test:443 with the test certificate, STUN and TURN
  // on turn.quillop.test, the TURN secret kTurnSecret and the device on peer-b's address,
  // plus `extraArgs`.
  explicit SimProcess(const std::vector<std::string>& extraArgs = {});
  ~SimProcess();

  bool ready() const { return ready_; }
  // Mints with `order` (JSON members without "op"); nullopt when refused.
  std::optional<MintedLine> mint(const std::string& order = "");
  // The last refusal's error text.
  const std::string& lastError() const { return lastError_; }

  // Every log line so far, parsed.
  std::vector<base::json::Value> events() const;
  // Waits (up to `limit`) for an event of this name for `stream` ("" for any) that `match`
  // accepts.
  std::optional<base::json::Value> waitEvent(
      const std::string& event, const std::string& stream,
      const std::function<bool(const base::json::Value&)>& match = nullptr,
      std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // The raw log text.
  std::string logText() const;

 private:
  std::string logPath_;
  testing_support::LineProcess process_;
  bool ready_ = false;
  std::string lastError_;
};

inline constexpr const char* kTurnSecret = "sim-test-shared-secret";
inline constexpr const char* kGatewayHost = "gateway.quillop.test";
inline constexpr const char* kIceHost = "turn.quillop.test";

// A member's text, "" when absent or not a string.
std::string text(const base::json::Value& v, const char* key);

}  // namespace devsim::testing

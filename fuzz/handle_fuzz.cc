// Feeds arbitrary request lines to the sidecar's handle, with a session registered so that
// the close operation can find one.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/handle.h"

namespace {

class FuzzSession final : public sidecar::RegisteredSession {
 public:
  void close() override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  sidecar::Server srv(base::Context::background(), std::chrono::seconds(8));
  (void)srv.addSession("s1", std::make_shared<FuzzSession>());
  auto response = sidecar::handle(srv, std::string_view(reinterpret_cast<const char*>(data), size));
  if (response.ok()) {
    std::string line = sidecar::answerText(*response);
    // An answer is always one line.
    if (line.find('\n') != std::string::npos) __builtin_trap();
  }
  return 0;
}

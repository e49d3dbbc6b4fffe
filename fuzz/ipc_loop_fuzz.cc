// The process's request loop over arbitrary standard input: line splitting across reads of
// any size, dispatch of every line, and batching of the answers. The first input byte sets
// the read size. Every write ends on whole lines, each answer one JSON object, and no more
// answers than lines.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/process_loop.h"

namespace {

class FuzzSession final : public sidecar::RegisteredSession {
 public:
  void close() override {}
};

class ChunkedInput final : public sidecar::InputSource {
 public:
  ChunkedInput(std::string_view bytes, size_t chunk) : bytes_(bytes), chunk_(chunk) {}
  base::Result<size_t> read(char* buffer, size_t size) override {
    size_t n = std::min({size, chunk_, bytes_.size()});
    std::memcpy(buffer, bytes_.data(), n);
    bytes_.remove_prefix(n);
    return n;
  }

 private:
  std::string_view bytes_;
  size_t chunk_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view input(reinterpret_cast<const char*>(data + 1), size - 1);
  ChunkedInput source(input, size_t{data[0]} + 1);
  sidecar::Server srv(base::Context::background(), std::chrono::seconds(8));
  (void)srv.addSession("s1", std::make_shared<FuzzSession>());
  std::string out;
  sidecar::runLoop(srv, source, [&](std::string_view chunk) {
    out.append(chunk);
    return true;
  });
  if (!out.empty() && out.back() != '\n') std::abort();
  size_t answers = 0;
  for (size_t start = 0; start < out.size(); ++answers) {
    size_t end = out.find('\n', start);
    auto answer = base::json::parse(std::string_view(out).substr(start, end - start));
    if (!answer.ok() || !answer->isObject()) std::abort();
    start = end + 1;
  }
  if (answers > size_t(std::count(input.begin(), input.end(), '\n')) + 1) std::abort();
  return 0;
}

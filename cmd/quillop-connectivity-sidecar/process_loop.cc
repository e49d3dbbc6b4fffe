#include "cmd/quillop-connectivity-sidecar/process_loop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/handle.h"
#include "cmd/quillop-connectivity-sidecar/os/console.h"
#include "cmd/quillop-connectivity-sidecar/os/signals.h"

namespace sidecar {

namespace {
constexpr size_t kKeptOutputBuffer = 1 << 20;
// How long the answer being written may take to drain after a signal before standard
// output is given up, so that a host that stopped reading cannot hold the exit.
constexpr auto kOutputGrace = std::chrono::seconds(1);
}  // namespace

void runLoop(Server& srv, InputSource& input, const std::function<bool(std::string_view)>& write) {
  LineReader reader(input);
  std::string out;
  for (;;) {
    auto line = reader.next();
    if (!line || line->size() > kMaxRequestLine) return;
    auto response = handle(srv, *line);
    if (!response) return;
    out.clear();
    base::json::appendValue(out, *response);
    out += '\n';
    if (!write(out)) return;
    // One large answer (a 16 MiB body) should not pin its buffer for the process's life.
    if (out.capacity() > kKeptOutputBuffer) std::string().swap(out);
  }
}

int serve(const CommandOptions& options) {
  ignoreBrokenPipe();
  auto [ctx, cancel] = base::Context::withCancel(base::Context::background());
  auto input = ConsoleInput::standardInput();
  auto signals = subscribeToSignals(cancel);
  if (!input || !signals) {
    // Without these the process could neither be woken nor stopped cleanly.
    writeStandardError((input ? signals.error() : input.error()).text() + "\n");
    return 2;
  }
  Server srv(ctx, std::chrono::milliseconds(options.directConnectTimeoutMs));

  std::mutex loopMu;
  std::condition_variable loopCv;
  bool loopDone = false;
  // Ends the loop on a signal: closes the sessions, then releases the blocked read, and
  // the blocked write too if it does not drain in time.
  std::thread signalTask([&srv, &ctx = ctx, &input = **input, &loopMu, &loopCv, &loopDone] {
    ctx->waitUntil();
    srv.closeAll();
    input.close();
    std::unique_lock lock(loopMu);
    if (!loopCv.wait_for(lock, kOutputGrace, [&] { return loopDone; })) abandonStandardOutput();
  });

  runLoop(srv, **input, writeStandardOutput);
  {
    std::lock_guard lock(loopMu);
    loopDone = true;
  }
  loopCv.notify_all();

  srv.closeAll();
  (*signals)->stop();
  cancel();
  signalTask.join();
  // Responses are written whole and unbuffered: nothing is left to flush.
  return 0;
}

}  // namespace sidecar

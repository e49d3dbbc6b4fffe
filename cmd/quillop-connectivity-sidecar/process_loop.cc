#include "cmd/quillop-connectivity-sidecar/process_loop.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cmd/quillop-connectivity-sidecar/answer.h"
#include "cmd/quillop-connectivity-sidecar/handle.h"
#include "cmd/quillop-connectivity-sidecar/os/console.h"
#include "cmd/quillop-connectivity-sidecar/os/memory.h"
#include "cmd/quillop-connectivity-sidecar/os/signals.h"
#include "signaling/websocket.h"

namespace sidecar {

namespace {

// Answers held back while more lines are waiting are written once they reach this size.
constexpr size_t kBatchBytes = 64 * 1024;
constexpr size_t kKeptBuffer = 1 << 20;
// How long the answer being written may take to drain after a signal before standard
// output is given up, so that a host that stopped reading cannot hold the exit.
constexpr auto kOutputGrace = std::chrono::seconds(1);
// How long the sessions may take to close after a signal: the "close" notice to the gateway
// may take up to a second of its own when the socket is backed up.
constexpr std::chrono::milliseconds kSignalCloseLimit{1500};

}  // namespace

void runLoop(Server& srv, InputSource& input, const std::function<bool(std::string_view)>& write) {
  LineReader reader(input);
  // Answers not yet written. They are held back only while the next line is already read,
  // and written before anything that may wait, so no answer waits on input or the network.
  std::string out;
  out.reserve(kBatchBytes + 4096);
  bool writing = true;  // false once `write` gave the output up
  const std::function<void(std::string_view)> emit = [&](std::string_view data) {
    if (writing) writing = write(data);
  };
  const std::function<void()> flush = [&] {
    if (out.empty()) return;
    emit(out);
    out.clear();
    // An answer with a long escaped string should not pin its buffer for the process's life.
    if (out.capacity() > kKeptBuffer) {
      out = std::string();
      out.reserve(kBatchBytes + 4096);
    }
  };
  for (;;) {
    if (!reader.lineReady() || out.size() >= kBatchBytes) flush();
    if (!writing) return;
    auto line = reader.next();
    if (!line || line->size() > kMaxRequestLine) break;
    auto response = handle(srv, *line, flush);
    if (!response) break;
    writeAnswer(*response, out, emit);
    out += '\n';
  }
  flush();
}

int serve(const CommandOptions& options) {
  tuneAllocator();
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
    try {
      // The process is ending: no close waits on a gateway's answer, and the sessions close
      // together, so the exit comes in about the same time however many there are.
      signaling::WebSocket::skipClosingHandshakes();
      srv.closeAll(kSignalCloseLimit);
    } catch (...) {
      // Whatever is left open ends with the process; the loop must end all the same.
    }
    input.close();
    std::unique_lock lock(loopMu);
    if (!loopCv.wait_for(lock, kOutputGrace, [&] { return loopDone; })) abandonStandardOutput();
  });

  runLoop(srv, **input, [](std::string_view data) {
    // Only a response body's Base64 is written in pieces this large.
    if (data.size() >= kBodyPieceBytes) releaseFreedMemoryLater();
    return writeStandardOutput(data);
  });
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

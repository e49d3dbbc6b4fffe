// One request line through `handle` and the writing of its answer line, on a connected core
// session whose DataChannel is a device answering inside the send: a 16 MiB response and a
// 2 MiB upload. Prints body MB/s (10^6 body bytes per second of the thread's CPU time, which
// includes the device's work and the page faults of fresh buffers; best of several runs, since
// the machine is shared and wall time mostly measures the other processes) and the
// peak heap in use above what was live before the line, as bytes and as a multiple of the
// body. For the answer alone (Base64 and JSON writing from a response in hand) it prints the
// same beside a baseline that builds the answer the obvious way, with copies. Beside the
// heap it prints the growth of the resident size at its peak (VmHWM after clear_refs),
// with the allocator tuned as the process tunes it (`--default-malloc` leaves it alone).
// Last, `close` lines through the loop into a pipe that a thread drains: lines per second of
// the thread's CPU and writes per line, with many lines queued and with one line per read.
#include <fcntl.h>
#include <malloc.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <thread>

#include "base/base64.h"
#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/core_session.h"
#include "cmd/quillop-connectivity-sidecar/handle.h"
#include "cmd/quillop-connectivity-sidecar/os/memory.h"
#include "cmd/quillop-connectivity-sidecar/process_loop.h"
#include "cmd/quillop-connectivity-sidecar/request_answer.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"
#include "p2pcore/config.h"
#include "p2pcore/session/path.h"
#include "p2pcore/session/session.h"

// Heap accounting: every operator new of the process goes through here.
namespace {
std::atomic<size_t> liveBytes{0};
std::atomic<size_t> peakBytes{0};

void* counted(size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  const size_t now = liveBytes.fetch_add(malloc_usable_size(p)) + malloc_usable_size(p);
  size_t peak = peakBytes.load();
  while (now > peak && !peakBytes.compare_exchange_weak(peak, now)) {
  }
  return p;
}
void uncounted(void* p) {
  if (p == nullptr) return;
  liveBytes.fetch_sub(malloc_usable_size(p));
  std::free(p);
}
}  // namespace

void* operator new(size_t n) {
  return counted(n);
}
void* operator new[](size_t n) {
  return counted(n);
}
void operator delete(void* p) noexcept {
  uncounted(p);
}
void operator delete[](void* p) noexcept {
  uncounted(p);
}
void operator delete(void* p, size_t) noexcept {
  uncounted(p);
}
void operator delete[](void* p, size_t) noexcept {
  uncounted(p);
}

namespace {

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}
using base::json::Value;

class NoProvider final : public p2pcore::SessionProvider {
 public:
  base::Result<p2pcore::SessionTicket> createSession(const base::ContextPtr&,
                                                     const p2pcore::SessionRequest&) override {
    return base::Error::make("none");
  }
};

struct Frame {
  std::string type, id, bodyBase64;
  void fields(base::json::Fields& f) {
    f("type", type);
    f("id", id);
    f("bodyBase64", bodyBase64);
  }
};

// Answers each complete request with `reply`, or with the upload's size as text.
class Device final : public p2pcore::DataChannel {
 public:
  bool isOpen() const override { return true; }
  uint64_t bufferedAmount() const override { return 0; }
  base::Error sendBinary(std::string_view message) override {
    Frame f;
    (void)base::json::read(message, f);
    if (f.type == "http.request.start") {
      uploaded = 0;
    } else if (f.type == "http.request.chunk") {
      uploaded += base::base64::decode(f.bodyBase64)->size();
    } else if (f.type == "http.request" || f.type == "http.request.end") {
      answer(f.id);
    }
    return {};
  }

  void answer(const std::string& id) {
    const std::string body = reply.empty() ? std::to_string(uploaded) : std::string();
    const std::string& out = reply.empty() ? body : reply;
    session->handleHttpFrame(R"({"type":"http.response.start","id":")" + id +
                             R"(","status":200,"headers":{"Content-Type":["application/x"]}})");
    for (size_t off = 0; off < out.size(); off += 65536) {
      session->handleHttpFrame(
          R"({"type":"http.response.chunk","id":")" + id + R"(","bodyBase64":")" +
          base::base64::encode(std::string_view(out).substr(off, 65536)) + R"("})");
    }
    session->handleHttpFrame(R"({"type":"http.response.end","id":")" + id + R"("})");
  }

  p2pcore::Session* session = nullptr;
  std::string reply;
  size_t uploaded = 0;
};

std::shared_ptr<p2pcore::Session> connectedSession(const std::shared_ptr<Device>& device) {
  p2pcore::Config c;
  c.sessions = std::make_shared<NoProvider>();
  c.trustedGatewayHosts = {"gw.quillop.test"};
  c.trustedIceHosts = {"stun.quillop.test"};
  p2pcore::SessionTicket t;
  t.transportPolicy = p2pcore::TransportPolicy::kDirectOnly;
  auto s = std::make_shared<p2pcore::Session>(t, *p2pcore::completeConfig(c), nullptr, nullptr);
  s->setDataChannel(device);
  device->session = s.get();
  const p2pcore::CandidatePair direct = p2pcore::reportedPair("direct", "host", "srflx", "udp");
  s->update(
      [&](p2pcore::Snapshot& snap) {
        snap.state = p2pcore::ConnectionState::kConnected;
        snap.localPair = direct;
        snap.agentPair = direct;
      },
      {});
  return s;
}

std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

// Bytes from a line of /proc/self/status ("VmRSS:   1234 kB").
size_t statusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key + ":", 0) == 0)
      return std::strtoul(line.c_str() + key.size() + 1, nullptr, 10) * 1024;
  }
  return 0;
}

// Resets VmHWM to the current resident size.
void resetResidentPeak() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

struct Figures {
  double mbPerSecond = 0;    // best run
  size_t peakExtra = 0;      // largest over the runs
  size_t residentExtra = 0;  // largest growth of the resident size at its peak
};

// Runs `fn` `runs` times; the peak is the heap in use above what was live before each run.
Figures measure(size_t bodyBytes, int runs, const std::function<void()>& fn) {
  Figures f;
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    const size_t before = liveBytes.load();
    peakBytes.store(before);
    resetResidentPeak();
    const size_t residentBefore = statusBytes("VmRSS");
    const double start = threadSeconds();
    fn();
    best = std::min(best, threadSeconds() - start);
    f.peakExtra = std::max(f.peakExtra, peakBytes.load() - before);
    const size_t hwm = statusBytes("VmHWM");
    f.residentExtra = std::max(f.residentExtra, hwm > residentBefore ? hwm - residentBefore : 0);
  }
  f.mbPerSecond = static_cast<double>(bodyBytes) / best / 1e6;
  return f;
}

void report(const char* what, size_t bodyBytes, const Figures& f) {
  const double body = static_cast<double>(bodyBytes);
  std::printf(
      "%-44s body %5.2f MB  %7.1f MB/s  peak heap +%6.1f MB (%.2fx body)"
      "  peak RSS +%6.1f MB (%.2fx)\n",
      what, body / 1e6, f.mbPerSecond, static_cast<double>(f.peakExtra) / 1e6,
      static_cast<double>(f.peakExtra) / body, static_cast<double>(f.residentExtra) / 1e6,
      static_cast<double>(f.residentExtra) / body);
}

// Input from memory, at most `perRead` bytes a read: a host that queued many lines, or
// (one line a read) a host that waits for each answer.
class MemoryInput final : public sidecar::InputSource {
 public:
  MemoryInput(std::string text, size_t perRead) : text_(std::move(text)), perRead_(perRead) {}
  base::Result<size_t> read(char* buffer, size_t size) override {
    const size_t n = std::min({size, perRead_, text_.size() - offset_});
    std::memcpy(buffer, text_.data() + offset_, n);
    offset_ += n;
    return n;
  }

 private:
  std::string text_;
  size_t perRead_;
  size_t offset_ = 0;
};

// `close` lines for unknown sessions through runLoop into a drained pipe.
void closeLines(sidecar::Server& srv, size_t lines, bool queued) {
  std::string text;
  size_t lineBytes = 0;
  for (size_t i = 0; i < lines; ++i) {
    const std::string line =
        R"({"protocol_version":1,"type":"close","operation":"close","request_id":"c)" +
        std::to_string(i) + R"(","session_id":"absent"})" + "\n";
    lineBytes = std::max(lineBytes, line.size());
    text += line;
  }
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) std::abort();
  std::thread drain([fd = fds[0]] {
    char buf[1 << 16];
    while (::read(fd, buf, sizeof buf) > 0) {
    }
  });
  size_t writes = 0;
  MemoryInput input(std::move(text), queued ? (1 << 16) : lineBytes / 2);
  const double start = threadSeconds();
  sidecar::runLoop(srv, input, [&](std::string_view out) {
    ++writes;
    for (size_t off = 0; off < out.size();) {
      const ssize_t n = ::write(fds[1], out.data() + off, out.size() - off);
      if (n <= 0) std::abort();
      off += static_cast<size_t>(n);
    }
    return true;
  });
  const double took = threadSeconds() - start;
  close(fds[1]);
  drain.join();
  close(fds[0]);
  std::printf("%-44s %9.0f lines/s of CPU  %.3f writes per line\n",
              queued ? "close lines, many queued" : "close lines, one at a time",
              static_cast<double>(lines) / took,
              static_cast<double>(writes) / static_cast<double>(lines));
}

std::string requestLine(const std::string& path, const std::string& body) {
  std::string line =
      R"({"protocol_version":1,"type":"request","operation":"request","request_id":"r1",)"
      R"("session_id":"s1","request":{"method":"POST","relative_path":")" +
      path + R"(","body_base64":")";
  base::base64::encodeTo(body, line);
  return line + "\"}}";
}

// The answer built the obvious way: the body encoded into a temporary, copied into the
// object, and kept alive until the line is written.
std::string baselineAnswer(const p2pcore::HttpResponse& response) {
  const std::string encoded = base::base64::encode(response.body);
  Value headers = Value::object({});
  for (const auto& [name, values] : response.header) {
    headers.set(name, values.empty() ? std::string() : values.front());
  }
  const Value answer = Value::object({{"body_base64", encoded},
                                      {"headers", headers},
                                      {"operation", "request"},
                                      {"protocol_version", 1},
                                      {"request_id", "r1"},
                                      {"status", response.statusCode},
                                      {"type", "response"}});
  return base::json::write(answer);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "--default-malloc") sidecar::tuneAllocator();
  const int runs = 5;
  const size_t responseBytes = 16u << 20;
  const size_t uploadBytes = 2u << 20;

  sidecar::Server srv(base::Context::background(), std::chrono::seconds(8));
  auto device = std::make_shared<Device>();
  auto session = connectedSession(device);
  if (!srv.addSession("s1", std::make_shared<sidecar::CoreSession>(session))) return 1;
  device->reply = pattern(responseBytes);
  size_t sink = 0;

  // What the loop does with one line: handle it and write the answer, the Base64 of a body
  // in pieces (as the loop does).
  auto lineThrough = [&](const std::string& line) {
    auto answer = sidecar::handle(srv, line);
    if (!answer.ok() || answer->doc.find("status") == nullptr) std::abort();
    std::string out;
    sidecar::writeAnswer(*answer, out, [&](std::string_view piece) { sink += piece.size(); });
    out += '\n';
    sink += out.size();
  };

  const std::string download = requestLine("/download", "");
  report("16 MiB response, line in to line out", responseBytes,
         measure(responseBytes, runs, [&] { lineThrough(download); }));

  auto response = [&] {
    p2pcore::HttpResponse r;
    r.statusCode = 200;
    r.header = {{"Content-Type", {"application/x"}}};
    r.body = device->reply;
    return r;
  };
  // The response in hand is made before the measured part; its body is counted as live.
  {
    Figures ours, baseline;
    double oursBest = 1e30, baseBest = 1e30;
    for (int i = 0; i < runs; ++i) {
      p2pcore::HttpResponse r = response();
      Figures f = measure(responseBytes, 1, [&] {
        sidecar::Answer answer = sidecar::requestAnswer("r1", std::move(r));
        std::string out;
        sidecar::writeAnswer(answer, out, [&](std::string_view piece) { sink += piece.size(); });
        sink += out.size();
      });
      oursBest = std::min(oursBest, static_cast<double>(responseBytes) / f.mbPerSecond);
      ours.peakExtra = std::max(ours.peakExtra, f.peakExtra);
      p2pcore::HttpResponse b = response();
      f = measure(responseBytes, 1, [&] { sink += baselineAnswer(b).size(); });
      baseBest = std::min(baseBest, static_cast<double>(responseBytes) / f.mbPerSecond);
      baseline.peakExtra = std::max(baseline.peakExtra, f.peakExtra);
    }
    ours.mbPerSecond = static_cast<double>(responseBytes) / oursBest;
    baseline.mbPerSecond = static_cast<double>(responseBytes) / baseBest;
    // The body moves into the answer and is written from there, so the figure is the growth
    // beyond it; the multiple is of the body, as above.
    report("16 MiB answer only (Base64 + JSON line)", responseBytes, ours);
    report("  baseline with copies", responseBytes, baseline);
  }

  device->reply.clear();
  const std::string upload = requestLine("/upload", pattern(uploadBytes));
  report("2 MiB upload, line in to line out", uploadBytes,
         measure(uploadBytes, runs, [&] { lineThrough(upload); }));

  closeLines(srv, 200'000, true);
  closeLines(srv, 200'000, false);

  srv.closeAll();
  return sink == 0 ? 1 : 0;
}

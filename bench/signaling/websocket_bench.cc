// Handshake time (TCP + TLS + upgrade) and 1 KiB echo round trips against the local wss test
// server, through signaling::WebSocket and, as a floor, through a bare synchronous Beast client
// on the calling thread. Run inside the test network:
//   scripts/netns/run build/normal/bench/signaling/signaling_bench
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "base/context.h"
#include "signaling/websocket.h"
#include "tests/signaling/proxies.h"
#include "tests/signaling/wss_server.h"

namespace {

using signaling::WebSocket;
using signaling::testing::ServerOptions;
using signaling::testing::WssServer;

// The handshake benchmarks and the echo benchmarks dial this URL through WebSocket::dial;
// bare::dial reaches the same host and path by hand, so the two must be changed together.
const std::string kUrl = "wss://gateway.quillop.test/v1/operator/p2p/bench";
// Both subprotocols are offered on every dial; the handshake benchmarks' server is built to select
// the first of them.
const std::vector<std::string> kOffered = {"quillop.p2p.v1", "quillop.jwt.bench-token"};
// Each round trip sends these 1024 bytes and reads 1024 back, which is why SetBytesProcessed
// counts 2 × 1024 per iteration.
const std::string kMessage(1024, 'm');

// A fresh 10-second deadline per call, so each dial gets its own budget rather than sharing one
// across the loop; `.first` keeps the context and drops the pair's second member.
base::ContextPtr budget() {
  return base::Context::withTimeout(base::Context::background(), std::chrono::seconds(10)).first;
}

// BM_Handshake and the echo benchmark pass an empty string; the proxied handshake passes the
// proxy's URL.
signaling::DialOptions viaProxy(const std::string& httpsProxy) {
  signaling::DialOptions options;
  options.proxies = signaling::testing::proxiesFrom(httpsProxy);
  return options;
}

// Each sample's duration, reported as median/min/max counters in `unit` (1e3: ms, 1e6: us).
class Samples {
 public:
  explicit Samples(double unit) : unit_(unit) {}
  // Stores the sample scaled by `unit_` but returns plain seconds, the unit SetIterationTime
  // expects: with unit 1e3, a 2.5 ms duration is stored as 2.5 and returned as 0.0025.
  double add(std::chrono::steady_clock::duration d) {
    double seconds = std::chrono::duration<double>(d).count();
    values_.push_back(seconds * unit_);
    return seconds;
  }
  // Sorts `values_` in place and is called once, after the loop.
  void report(benchmark::State& state) {
    // A run that stopped before its first sample reports no counters.
    if (values_.empty()) return;
    std::sort(values_.begin(), values_.end());
    // Index size/2 takes the upper of the two middle values for an even count: with 4 samples it
    // is index 2.
    state.counters["median"] = values_[values_.size() / 2];
    state.counters["min"] = values_.front();
    state.counters["max"] = values_.back();
  }

 private:
  double unit_;
  std::vector<double> values_;
};

// Only the dial (TCP, TLS, upgrade, and the proxy hop when set) is timed; close runs after the
// sample is taken. On a failed dial the function returns before report, so no counters are set.
void handshake(benchmark::State& state, const signaling::DialOptions& options) {
  WssServer server(ServerOptions::selecting("quillop.p2p.v1"));
  Samples ms(1e3);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    // budget() is created inside the timed span, so making the context counts toward each sample.
    auto ws = WebSocket::dial(budget(), kUrl, kOffered, options);
    auto elapsed = std::chrono::steady_clock::now() - start;
    if (!ws.ok()) {
      state.SkipWithError(ws.error().text().c_str());
      return;
    }
    // The manual time fed here is the only time the framework reports for these benchmarks,
    // because they use UseManualTime.
    state.SetIterationTime(ms.add(elapsed));
    (*ws)->close(signaling::kCloseNormal, "P2P session closed");
  }
  ms.report(state);
}

void BM_Handshake(benchmark::State& state) {
  handshake(state, viaProxy(""));
}
// The reported time is the sum of the dial times, not the loop's wall time, which also includes
// close.
BENCHMARK(BM_Handshake)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_HandshakeThroughTinyproxy(benchmark::State& state) {
  // The proxy object lives for the whole of handshake(); its port 8888 matches the one in the
  // proxy URL.
  signaling::testing::Tinyproxy proxy(8888, std::nullopt);
  handshake(state, viaProxy("http://proxy.quillop.test:8888"));
}
BENCHMARK(BM_HandshakeThroughTinyproxy)->UseManualTime()->Unit(benchmark::kMillisecond);

// One connection is dialed before the loop and reused, so every iteration times only a write and
// its echoed read.
void BM_EchoRoundTrip1KiB(benchmark::State& state) {
  WssServer server(ServerOptions{});
  auto ws = WebSocket::dial(budget(), kUrl, kOffered, viaProxy(""));
  // SkipWithError returns void, so `return` of it is valid in this void function.
  if (!ws.ok()) return state.SkipWithError(ws.error().text().c_str());
  // A background context: write and read carry no deadline here.
  auto ctx = base::Context::background();
  Samples us(1e6);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (auto err = (*ws)->writeText(ctx, kMessage)) return state.SkipWithError(err.text().c_str());
    auto echoed = (*ws)->read(ctx);
    // Only the echoed length is checked, not the bytes.
    if (!echoed.ok() || echoed->bytes.size() != kMessage.size())
      return state.SkipWithError("echo failed");
    us.add(std::chrono::steady_clock::now() - start);
  }
  us.report(state);
  // One item per round trip; bytes count both directions, e.g. 1000 iterations give 2,048,000
  // bytes.
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kMessage.size()));
  (*ws)->close(signaling::kCloseNormal, "P2P session closed");
}
// No manual time: the framework's own timer covers the loop, and Samples adds the per-round-trip
// spread in microseconds.
BENCHMARK(BM_EchoRoundTrip1KiB)->Unit(benchmark::kMicrosecond);

// The floor: Beast's synchronous client on the calling thread, no network thread or context.
namespace bare {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using Stream = beast::websocket::stream<ssl::stream<Tcp::socket>>;

// Steps run in this order: TCP connect, no-delay, SNI, verification callback, TLS handshake, then
// the WebSocket upgrade. Every call here is a throwing overload, so any failure leaves as an
// exception rather than an error value.
std::unique_ptr<Stream> dial(asio::io_context& io, ssl::context& tls) {
  auto ws = std::make_unique<Stream>(io, tls);
  Tcp::resolver resolver(io);
  asio::connect(beast::get_lowest_layer(*ws), resolver.resolve("gateway.quillop.test", "443"));
  // Disables Nagle's algorithm, so small frames are sent without waiting to be coalesced.
  beast::get_lowest_layer(*ws).set_option(Tcp::no_delay(true));
  // SNI has to be set before the TLS handshake to be sent in the ClientHello.
  SSL_set_tlsext_host_name(ws->next_layer().native_handle(), "gateway.quillop.test");
  // Works with verify_peer from clientTls: the certificate must chain to a default CA and also
  // match the host name.
  ws->next_layer().set_verify_callback(ssl::host_name_verification("gateway.quillop.test"));
  ws->next_layer().handshake(ssl::stream_base::client);
  // Unlike WebSocket::dial, this upgrade offers no subprotocols.
  ws->handshake("gateway.quillop.test", "/v1/operator/p2p/bench");
  return ws;
}

// Heap-allocated so its address stays fixed; the stream keeps referring to the context, so the
// context must outlive the stream.
std::unique_ptr<ssl::context> clientTls() {
  auto tls = std::make_unique<ssl::context>(ssl::context::tls_client);
  tls->set_default_verify_paths();
  tls->set_verify_mode(ssl::verify_peer);
  return tls;
}

}  // namespace bare

// The TLS context is built and loads the default CA paths inside the timed span. `tls` is declared
// before `ws`, so `ws` is destroyed first, before the context it uses.
void BM_Handshake_BareBeast(benchmark::State& state) {
  WssServer server(ServerOptions::selecting("quillop.p2p.v1"));
  // One io_context serves every iteration; the synchronous calls run on the calling thread.
  boost::asio::io_context io;
  Samples ms(1e3);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    auto tls = bare::clientTls();
    auto ws = bare::dial(io, *tls);
    state.SetIterationTime(ms.add(std::chrono::steady_clock::now() - start));
    boost::beast::error_code ec;
    // The error_code overload: a failed close is ignored instead of throwing.
    ws->close(boost::beast::websocket::close_code::normal, ec);
  }
  ms.report(state);
}
BENCHMARK(BM_Handshake_BareBeast)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_EchoRoundTrip1KiB_BareBeast(benchmark::State& state) {
  WssServer server(ServerOptions{});
  boost::asio::io_context io;
  auto tls = bare::clientTls();
  auto ws = bare::dial(io, *tls);
  // Sends text frames, as writeText does on the other path.
  ws->text(true);
  boost::beast::flat_buffer buffer;
  Samples us(1e6);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    ws->write(boost::asio::buffer(kMessage));
    // Cleared each time, so the buffer holds only this echo; unlike the signaling path, its size
    // is not checked.
    buffer.clear();
    ws->read(buffer);
    us.add(std::chrono::steady_clock::now() - start);
  }
  us.report(state);
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * 2 * static_cast<int64_t>(kMessage.size()));
  boost::beast::error_code ec;
  ws->close(boost::beast::websocket::close_code::normal, ec);
}
BENCHMARK(BM_EchoRoundTrip1KiB_BareBeast)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Only the variable's presence is checked, not its value; exit code 2 marks a wrong environment.
  if (std::getenv("QC_NETNS_DIR") == nullptr) {
    std::fprintf(stderr, "run inside the test network: scripts/netns/run %s\n", argv[0]);
    return 2;
  }
  // Takes the framework's own flags out of argv before the benchmarks run.
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

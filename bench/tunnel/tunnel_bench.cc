// HTTP tunnel costs on the session's side of the DataChannel: encoding a 2 MiB request body
// into frames, assembling 2 MiB and 16 MiB responses from device frames, and whole exchanges
// through a fake device that answers inside the DataChannel's send. Prints MB/s (10^6 body
// bytes per second) and microseconds per exchange, best or median of several runs.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "p2pcore/config.h"
#include "p2pcore/session/session.h"
#include "p2pcore/tunnel/frames.h"
#include "p2pcore/tunnel/request.h"

using namespace p2pcore;
using Clock = std::chrono::steady_clock;

namespace {

// Fills Config's session provider; every call fails with "none", since the session here is built
// straight from a ticket.
class NoProvider final : public SessionProvider {
 public:
  base::Result<SessionTicket> createSession(const base::ContextPtr&,
                                            const SessionRequest&) override {
    return base::Error::make("none");
  }
};

// `fields` names the three members base::json::read fills from a frame; other keys are not used.
struct SeenFrame {
  std::string type, id, bodyBase64;
  template <class F>
  void fields(F& f) {
    f("type", type);
    f("id", id);
    f("bodyBase64", bodyBase64);
  }
};

// Answers every complete request with its body echoed back, or with `reply` bytes when set.
class EchoChannel final : public DataChannel {
 public:
  // Constant answers: always open and nothing buffered.
  bool isOpen() const override { return true; }
  uint64_t bufferedAmount() const override { return 0; }
  // The parse result is discarded, so an unreadable frame leaves `type` empty and matches no
  // branch. A chunked upload is a start frame, which clears `upload`, then chunks appended
  // decoded, then an end frame that answers with the whole upload; a single request frame is
  // answered at once with its own body.
  base::Error sendBinary(std::string_view message) override {
    SeenFrame f;
    (void)base::json::read(message, f);
    if (f.type == "http.request.start") {
      upload.clear();
    } else if (f.type == "http.request.chunk") {
      upload += *base::base64::decode(f.bodyBase64);
    } else if (f.type == "http.request") {
      answer(f.id, *base::base64::decode(f.bodyBase64));
    } else if (f.type == "http.request.end") {
      answer(f.id, upload);
    }
    return {};
  }
  // Delivers the response by calling handleHttpFrame directly, so the whole response reaches the
  // session before sendBinary returns. The body goes in 64 KiB chunks: 200 KiB gives chunks at 0,
  // 64, 128 and 192 KiB, the last one 8 KiB. An empty body gives just start and end.
  void answer(const std::string& id, const std::string& body) {
    // A non-empty `reply` overrides the echo for every request.
    const std::string& out = reply.empty() ? body : reply;
    session->handleHttpFrame(R"({"type":"http.response.start","id":")" + id +
                             R"(","status":200,"headers":{"Content-Type":["text/plain"]}})");
    for (size_t off = 0; off < out.size(); off += 65536) {
      session->handleHttpFrame(
          R"({"type":"http.response.chunk","id":")" + id + R"(","bodyBase64":")" +
          base::base64::encode(std::string_view(out).substr(off, 65536)) + R"("})");
    }
    session->handleHttpFrame(R"({"type":"http.response.end","id":")" + id + R"("})");
  }

  // A raw pointer, set by exchangeBench after the session is built and before the first request.
  // The session owns the channel, not the other way round, so the two form no reference cycle.
  Session* session = nullptr;
  std::string upload;
  std::string reply;
};

// Builds the session directly from a direct-only ticket, attaches the channel, then forces the
// snapshot to connected with the same host/srflx UDP pair for the local and agent views.
std::shared_ptr<Session> connectedSession(const std::shared_ptr<DataChannel>& channel) {
  Config c;
  c.sessions = std::make_shared<NoProvider>();
  c.trustedGatewayHosts = {"gw.quillop.test"};
  c.trustedIceHosts = {"stun.quillop.test"};
  SessionTicket t;
  t.transportPolicy = TransportPolicy::kDirectOnly;
  auto s = std::make_shared<Session>(t, *completeConfig(c), nullptr, nullptr);
  s->setDataChannel(channel);
  const CandidatePair direct{PairPath::kDirect, CandidateType::kHost, CandidateType::kSrflx,
                             CandidateProtocol::kUdp, CandidateProtocol::kUdp};
  s->update(
      [&](Snapshot& snap) {
        snap.state = ConnectionState::kConnected;
        snap.localPair = direct;
        snap.agentPair = direct;
      },
      {});
  return s;
}

// Byte i is the low 8 bits of i*131 + i/512.
std::string pattern(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>(i * 131 + (i >> 9));
  return s;
}

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

// Best time of `runs` runs of `fn`.
double best(int runs, const std::function<void()>& fn) {
  // 1e9 seconds is only the starting minimum; with runs ≤ 0 it is what gets returned.
  double b = 1e9;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    fn();
    b = std::min(b, seconds(Clock::now() - t0));
  }
  return b;
}

// `bytes` accumulates over all 10 runs, so bytes/10 is the frame size of one run.
void encodeBench() {
  const std::string body = pattern(kMaxRequestBody);
  size_t bytes = 0;
  double t = best(10, [&] {
    for (size_t off = 0; off < body.size(); off += kRequestChunkSize) {
      // Only the type, the id and the body view are filled; the other fields stay empty.
      HttpRequestFrame f{std::string(kFrameRequestChunk),
                         "0123456789abcdef0123456789abcdef",
                         "",
                         "",
                         {},
                         "",
                         // As the tunnel sends chunks: the bytes encoded straight into the frame.
                         std::string_view(body).substr(off, kRequestChunkSize)};
      bytes += encodeRequestFrame(f).size();
    }
  });
  // MB/s counts body bytes, not frame bytes.
  std::printf("encode 2 MiB request body into 64 chunk frames: %.0f MB/s (%zu frame bytes)\n",
              double(body.size()) / t / 1e6, bytes / 10);
}

// The frames are built before timing; only response-frame decoding and the Base64 decode of each
// chunk are timed.
void assembleBench(size_t size, const char* name) {
  const std::string body = pattern(size);
  std::vector<std::string> frames;
  for (size_t off = 0; off < size; off += 65536) {
    frames.push_back(R"({"type":"http.response.chunk","id":"x","bodyBase64":")" +
                     base::base64::encode(std::string_view(body).substr(off, 65536)) + R"("})");
  }
  // Frame decoding and Base64 decoding, as handleHttpFrame does before it takes the lock.
  double d = best(5, [&] {
    for (const auto& f : frames) {
      auto fr = decodeResponseFrame(f);
      auto b = base::base64::decode(fr->bodyBase64Text(), true);
      // A failed decode aborts instead of being timed.
      if (!b.ok()) std::abort();
    }
  });
  std::printf("decode %s response in 64 KiB chunk frames: %.0f MB/s\n", name,
              double(size) / d / 1e6);
}

// Three phases on one session: 200 timed small echoes (median index 100), the largest request body
// echoed back, then the largest response.
void exchangeBench() {
  auto channel = std::make_shared<EchoChannel>();
  auto s = connectedSession(channel);
  channel->session = s.get();
  // Each call makes a new POST /echo request, with its body moved in.
  auto request = [&](std::string body) {
    auto r = std::make_shared<HttpRequest>();
    r->method = "POST";
    r->url = *base::url::parseReference("/echo");
    r->body = bytesBody(std::move(body));
    return r;
  };

  std::vector<double> small;
  for (int i = 0; i < 200; ++i) {
    auto t0 = Clock::now();
    // Because the fake device answers inside sendBinary, the timed span covers both directions.
    auto res = s->doRequest(request("ping"));
    small.push_back(seconds(Clock::now() - t0));
    if (!res.ok()) std::abort();
  }
  std::sort(small.begin(), small.end());
  std::printf("small exchange (4-byte body echoed): median %.1f us, min %.1f us\n",
              small[small.size() / 2] * 1e6, small.front() * 1e6);

  const std::string big = pattern(kMaxRequestBody);
  double t = best(5, [&] {
    if (!s->doRequest(request(big)).ok()) std::abort();
  });
  // The body crosses twice, up and back, hence 2 × size.
  std::printf("2 MiB upload echoed back (4 MiB of body through the tunnel): %.1f ms, %.0f MB/s\n",
              t * 1e3, 2.0 * double(big.size()) / t / 1e6);

  // From here on the device ignores the request body and always answers with `reply`.
  channel->reply = pattern(kMaxResponseBody);
  t = best(3, [&] {
    auto res = s->doRequest(request("get"));
    // The size check confirms that the whole response was assembled.
    if (!res.ok() || res->body.size() != kMaxResponseBody) std::abort();
  });
  std::printf("16 MiB response (frames built by the fake device included): %.1f ms, %.0f MB/s\n",
              t * 1e3, double(kMaxResponseBody) / t / 1e6);
}

}  // namespace

int main() {
  encodeBench();
  assembleBench(kMaxRequestBody, "2 MiB");
  assembleBench(kMaxResponseBody, "16 MiB");
  exchangeBench();
  return 0;
}

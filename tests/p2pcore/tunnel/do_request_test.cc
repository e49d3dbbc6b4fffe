/*
 * Exercises Session::doRequest against a FakeDataChannel whose onSend plays the device, so every
 * frame the session sends is parsed here and answered through handleHttpFrame before the send
 * returns. EchoDevice rebuilds single-frame and chunked uploads by request id and echoes the
 * status, method, path and body back in 65,536-byte response chunks. The tests cover requests
 * refused before any frame goes out, bodies split at the chunk size, concurrent callers, remote
 * errors, admission limits, send failures, timeouts, cancellation and session close. Most end by
 * checking, through SessionTestAccess, that no exchange stays pending.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <new>
#include <thread>

#include "base/json.h"
#include "p2pcore/errors.h"
#include "p2pcore/tunnel/request.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/tunnel/fakes.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using testing::codeCause;
using testing::CodeCause;
using testing::completedConfig;
using testing::connectedSession;
using testing::FakeDataChannel;

// A request frame as the device reads it.
struct SeenFrame {
  std::string type, id, method, path, bodyBase64;
  HeaderMap headers;
  // Pairs each JSON member name with the field it fills when a frame is read.
  template <class F>
  void fields(F& f) {
    f("type", type);
    f("id", id);
    f("method", method);
    f("path", path);
    f("headers", headers);
    f("bodyBase64", bodyBase64);
  }
};

// base::json::read returns an error value that tests false on success, so a parse failure records
// a test failure with the message but still returns f.
SeenFrame parseFrame(const std::string& message) {
  SeenFrame f;
  EXPECT_FALSE(base::json::read(message, f)) << message;
  return f;
}

// On bad Base64 the test fails and the empty string is returned, so the caller also sees a size or
// content mismatch.
std::string decoded(const std::string& base64) {
  auto b = base::base64::decode(base64);
  EXPECT_TRUE(b.ok()) << base64;
  return b.ok() ? *b : "";
}

// Plays a device that answers each complete request with `status`, the method and path in
// headers, and the request body echoed back.
struct EchoDevice {
  Session* session = nullptr;
  int status = 200;
  // Uploads keyed by request id, filled by start and chunk frames and read at the end frame; an
  // entry's bodyBase64 collects decoded bytes, not Base64.
  std::map<std::string, SeenFrame> uploads;

  // Runs inside each send, so responses reach the session before sendBinary returns; the index
  // argument is not used here.
  base::Error operator()(const std::string& message, size_t) {
    SeenFrame f = parseFrame(message);
    if (f.type == "http.request.start") {
      uploads[f.id] = f;
    } else if (f.type == "http.request.chunk") {
      uploads[f.id].bodyBase64 += decoded(f.bodyBase64);
    } else if (f.type == "http.request") {
      answer(f, decoded(f.bodyBase64));
    } else if (f.type == "http.request.end") {
      // An end frame for an id with no start finds a default entry through operator[] and is
      // answered with an empty id.
      SeenFrame start = uploads[f.id];
      answer(start, start.bodyBase64);
    }
    return {};
  }

  void answer(const SeenFrame& f, const std::string& body) {
    // Method and path go into the JSON unescaped; the paths used in these tests contain no quotes
    // or backslashes.
    std::string headers = R"({"X-Method":[")" + f.method + R"("],"X-Path":[")" + f.path + R"("]})";
    session->handleHttpFrame(testing::startFrame(f.id, status, headers));
    // Pieces that keep each frame under the frame limit.
    for (size_t off = 0; off < body.size(); off += 65536) {
      // A 100,000-byte body goes back as 65,536 then 34,464 bytes; an empty body sends only start
      // and end.
      session->handleHttpFrame(testing::chunkFrame(f.id, body.substr(off, 65536)));
    }
    session->handleHttpFrame(testing::endFrame(f.id));
  }
};

// An empty body leaves body unset rather than attaching an empty one, and an unparsable target
// leaves url empty after recording a failure.
std::shared_ptr<HttpRequest> request(const std::string& target, std::string body = "",
                                     std::string method = "POST") {
  auto r = std::make_shared<HttpRequest>();
  r->method = std::move(method);
  auto url = base::url::parseReference(target);
  EXPECT_TRUE(url.ok()) << target;
  if (url.ok()) r->url = *url;
  if (!body.empty()) r->body = bytesBody(std::move(body));
  return r;
}

// A body that fails to read or counts its closes.
class ProbeBody final : public RequestBody {
 public:
  explicit ProbeBody(base::Error readErr) : readErr_(std::move(readErr)) {}
  // A set error is returned on every read; otherwise each read reports 0 bytes.
  base::Result<size_t> read(std::string& out, size_t) override {
    if (readErr_) return readErr_;
    return size_t{0};
  }
  // Counted so a test can check that the session closed a refused body exactly once.
  void close() override { ++closes; }
  int closes = 0;

 private:
  base::Error readErr_;
};

struct DoTest : ::testing::Test {
  // device.session is set before onSend is wired, so the first answered frame has a session to
  // deliver to.
  std::shared_ptr<Session> connect(Config config = completedConfig()) {
    auto s = connectedSession(channel, std::move(config));
    device.session = s.get();
    channel->onSend = [this](const std::string& m, size_t i) { return device(m, i); };
    return s;
  }
  std::shared_ptr<FakeDataChannel> channel = std::make_shared<FakeDataChannel>();
  EchoDevice device;
};

TEST_F(DoTest, RequestsRefusedBeforeAnythingIsSent) {
  // Makes names H0 to H(names-1), each with valuesEach copies of value.
  auto headers = [](size_t names, size_t valuesEach, const std::string& value = "v") {
    HeaderMap h;
    for (size_t i = 0; i < names; ++i) {
      h["H" + std::to_string(i)] = std::vector<std::string>(valuesEach, value);
    }
    return h;
  };
  const CodeCause relative{"SDK_REQUEST_INVALID", "only relative request paths are allowed"};
  const CodeCause badPath{"SDK_REQUEST_INVALID", "request path is invalid"};
  const CodeCause badMethod{"SDK_REQUEST_INVALID", "request method is not allowed"};
  const CodeCause badHeaders{"SDK_REQUEST_INVALID", "request headers exceed limits"};
  // Each case edits an otherwise valid request to break one rule; "path of two slashes" clears
  // rawPath so the target is built from the decoded path, and the header cases sit just past 128
  // names and 256 values.
  const struct {
    const char* name;
    std::function<void(HttpRequest&)> change;
    CodeCause want;
  } cases[] = {
      {"no URL",
       [](HttpRequest& r) { r.url.reset(); },
       {"SDK_REQUEST_INVALID", "request URL is required"}},
      {"absolute URL", [](HttpRequest& r) { r.url = *base::url::parse("https://dev.test/x"); },
       relative},
      {"network-path reference",
       [](HttpRequest& r) { r.url = *base::url::parseReference("//dev.test/x"); }, relative},
      {"user information",
       [](HttpRequest& r) { r.url = *base::url::parseReference("//u@dev.test/x"); }, relative},
      {"fragment", [](HttpRequest& r) { r.url = *base::url::parseReference("/x#top"); }, relative},
      {"host field", [](HttpRequest& r) { r.host = "dev.test"; }, relative},
      {"Host header", [](HttpRequest& r) { r.header["Host"] = {"dev.test"}; }, relative},
      {"path without slash", [](HttpRequest& r) { r.url = *base::url::parseReference("x"); },
       badPath},
      {"path of two slashes", [](HttpRequest& r) { r.url->path = "//x", r.url->rawPath = ""; },
       badPath},
      {"empty method", [](HttpRequest& r) { r.method = ""; }, badMethod},
      {"lower-case method", [](HttpRequest& r) { r.method = "get"; }, badMethod},
      {"129 header names", [&](HttpRequest& r) { r.header = headers(129, 1); }, badHeaders},
      {"257 header values", [&](HttpRequest& r) { r.header = headers(1, 257); }, badHeaders},
      {"LF in a value", [&](HttpRequest& r) { r.header = headers(1, 1, "a\nb"); }, badHeaders},
      {"body over 2 MiB",
       [](HttpRequest& r) { r.body = bytesBody(std::string(kMaxRequestBody + 1, 'b')); },
       {"SDK_REQUEST_TOO_LARGE", ""}},
      {"body read fails",
       [](HttpRequest& r) { r.body = std::make_shared<ProbeBody>(base::Error::make("disk gone")); },
       {"SDK_REQUEST_INVALID", "disk gone"}},
  };
  // One session serves all cases, so each refusal must leave no trace in it.
  auto s = connect();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = request("/x");
    // A readable probe body is attached first so that cases which keep it can check it was closed
    // on refusal.
    auto probe = std::make_shared<ProbeBody>(base::Error());
    r->body = probe;
    c.change(*r);
    auto res = s->doRequest(r);
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(codeCause(res.error()), c.want);
    // Cases that swap the body for an oversized or failing one have no probe to inspect.
    if (r->body == probe) {
      EXPECT_EQ(probe->closes, 1);
    }
  }
  // A null request is refused too; after all refusals nothing reached the channel and no exchange
  // is pending.
  EXPECT_FALSE(s->doRequest(nullptr).ok());
  EXPECT_TRUE(channel->sent().empty());
  EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
  // A Host entry without a value is not a host.
  auto r = request("/x");
  r->header["Host"] = {""};
  // This one is sent and answered by the echo device through the fixture's onSend.
  EXPECT_TRUE(s->doRequest(r).ok());
}

TEST_F(DoTest, SessionStateAndPathGateRequests) {
  const CodeCause notConnected{"SDK_CONNECTION_CLOSED", "P2P session is not connected"};
  const CodeCause policy{"SDK_PATH_POLICY_FAILED",
                         "selected path no longer satisfies transport policy"};
  // Each case sets a session state, or a ticket policy that does not match the selected pair, that
  // must stop the request before sending.
  const struct {
    const char* name;
    SessionTicket ticket;
    CandidatePair pair;
    ConnectionState state;
    CodeCause want;
  } cases[] = {
      {"disconnected", testing::directTicket(), testing::kDirectPair,
       ConnectionState::kDisconnected, notConnected},
      {"closed", testing::directTicket(), testing::kDirectPair, ConnectionState::kClosed,
       notConnected},
      {"direct policy on a relayed path", testing::directTicket(), testing::kRelayPair,
       ConnectionState::kConnected, policy},
      {"relay policy on a direct path", testing::turnTicket(), testing::kDirectPair,
       ConnectionState::kConnected, policy},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // connectedSession is used directly, so the fixture channel has no onSend and its shared log
    // must stay empty across all four cases.
    auto s = connectedSession(channel, completedConfig(), c.ticket, c.pair);
    s->update([&](Snapshot& snap) { snap.state = c.state; }, {});
    auto res = s->doRequest(request("/x"));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(codeCause(res.error()), c.want);
  }
  EXPECT_TRUE(channel->sent().empty());
}

TEST_F(DoTest, BodiesGoAsOneFrameOrAsChunks) {
  // Types are left empty for the kMaxRequestBody case, where only chunk sizes are checked: 64
  // chunks of 32,768 make 2,097,152 bytes, and the other rows put the single-frame limit at 32,768
  // bytes.
  const struct {
    size_t size;
    std::vector<std::string> types;
    std::vector<size_t> chunks;
  } cases[] = {
      {0, {"http.request"}, {}},
      {5, {"http.request"}, {}},
      {32768, {"http.request"}, {}},
      {32769,
       {"http.request.start", "http.request.chunk", "http.request.chunk", "http.request.end"},
       {32768, 1}},
      {kMaxRequestBody, {}, std::vector<size_t>(64, 32768)},
  };
  auto s = connect();
  // Index into the shared sent log where the current case's frames begin.
  size_t seen = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.size);
    std::string body(c.size, '\0');
    // Position-dependent bytes, including NUL, so a reordered, dropped or mis-encoded chunk
    // changes the echo.
    for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>(i * 7 + i / 251);
    auto r = request("/up?x=1", body, "PUT");
    r->header = {{"B", {"2"}}, {"A", {"1"}}};
    auto res = s->doRequest(r);
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->body, body);
    EXPECT_EQ(res->header, (HeaderMap{{"X-Method", {"PUT"}}, {"X-Path", {"/up?x=1"}}}));
    // The response holds the same request object it answers.
    EXPECT_EQ(res->request, r);

    auto sent = channel->sent();
    std::vector<std::string> frames(sent.begin() + static_cast<ptrdiff_t>(seen), sent.end());
    seen = sent.size();
    std::vector<std::string> types;
    std::vector<size_t> chunks;
    // Every frame of one request must carry the id of its first frame.
    const std::string id = parseFrame(frames.front()).id;
    for (const auto& m : frames) {
      SeenFrame f = parseFrame(m);
      EXPECT_EQ(f.id, id);
      types.push_back(f.type);
      if (f.type == "http.request.chunk") chunks.push_back(decoded(f.bodyBase64).size());
    }
    if (!c.types.empty()) {
      EXPECT_EQ(types, c.types);
    }
    EXPECT_EQ(chunks, c.chunks);
    // The first frame carries the request line and headers, and no body when chunked.
    std::string wantBody = c.size > 0 && c.size <= kRequestChunkSize
                               ? R"(,"bodyBase64":")" + base::base64::encode(body) + "\""
                               : "";
    // The exact text checks key order and that header names come out A then B, though B was set
    // first.
    EXPECT_EQ(frames.front(), "{\"type\":\"" + types.front() + "\",\"id\":\"" + id +
                                  R"(","method":"PUT","path":"/up?x=1",)"
                                  R"("headers":{"A":["1"],"B":["2"]})" +
                                  wantBody + "}");
  }
  // After all cases no exchange is left and no response body is still counted as buffered.
  EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
  EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 0);
}

TEST_F(DoTest, ConcurrentRequestsGetTheirOwnResponses) {
  // The device is called one frame at a time (the send slot), so its upload table needs no lock.
  auto s = connect();
  std::vector<std::thread> callers;
  // Each thread counts into its own element, so the tally needs no lock.
  std::vector<int> mismatches(6, 0);
  for (int t = 0; t < 6; ++t) {
    callers.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Every other caller uploads in chunks, so single frames go out between its chunks.
        std::string body(t % 2 == 0 ? 70000 : 100, static_cast<char>('a' + t));
        // The trailing number makes every body distinct, so a response crossed with another
        // request shows as a mismatch; even threads send 70,001 bytes, which go as chunks of
        // 32,768, 32,768 and 4,465.
        body += std::to_string(i);
        auto res = s->doRequest(request("/t" + std::to_string(t), body));
        if (!res.ok() || res->body != body ||
            res->header["X-Path"] != std::vector<std::string>{"/t" + std::to_string(t)}) {
          ++mismatches[t];
        }
      }
    });
  }
  for (auto& c : callers) c.join();
  EXPECT_EQ(mismatches, std::vector<int>(6, 0));
  EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
  EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 0);
}

TEST_F(DoTest, ResponsesCarryStatusLines) {
  auto s = connect();
  // 299 has no reason phrase, so its status line is the code followed by a single space.
  for (auto [status, line] : {std::pair{200, "200 OK"}, {404, "404 Not Found"}, {299, "299 "}}) {
    device.status = status;
    auto res = s->doRequest(request("/", "", "GET"));
    ASSERT_TRUE(res.ok()) << res.error().text();
    EXPECT_EQ(res->statusCode, status);
    EXPECT_EQ(res->status, line);
  }
}

TEST_F(DoTest, RemoteErrorsReachTheCallerUnchanged) {
  auto s = connect();
  // Replaces the echo device: each sent frame is answered with an error frame for its id.
  channel->onSend = [&](const std::string& m, size_t) {
    s->handleHttpFrame(testing::errorFrame(parseFrame(m).id, "DEVICE_BUSY"));
    return base::Error();
  };
  auto res = s->doRequest(request("/"));
  ASSERT_FALSE(res.ok());
  // The device's code becomes the error code with no cause, and a per-request error leaves the
  // session connected.
  EXPECT_EQ(codeCause(res.error()), (CodeCause{"DEVICE_BUSY", ""}));
  EXPECT_EQ(s->snapshot().state, ConnectionState::kConnected);
}

TEST_F(DoTest, AdmissionLimits) {
  Config config = completedConfig();
  config.maxInFlight = 1;
  // maxInFlight of 1 still lets the loop below succeed, because each request finishes before the
  // next starts.
  auto s = connect(config);
  // A full table is reported before a closed DataChannel.
  testing::addExchange(*s, "elsewhere");
  channel->open = false;
  EXPECT_EQ(codeCause(s->doRequest(request("/")).error()),
            (CodeCause{"SDK_TOO_MANY_REQUESTS", ""}));
  // With the table freed, the closed channel becomes the reason for the next refusal.
  s->removePending("elsewhere");
  EXPECT_EQ(codeCause(s->doRequest(request("/")).error()),
            (CodeCause{"SDK_CONNECTION_CLOSED", ""}));
  channel->open = true;

  // The refused requests were never admitted; 1,024 admitted ones use up the session.
  for (int i = 0; i < 1024; ++i) {
    auto res = s->doRequest(request("/"));
    ASSERT_TRUE(res.ok()) << i << ": " << res.error().text();
  }
  // The 1,025th request is refused for the session's total, not for lack of in-flight room.
  EXPECT_EQ(codeCause(s->doRequest(request("/")).error()),
            (CodeCause{"SDK_REQUEST_LIMIT_REACHED", ""}));
}

TEST_F(DoTest, SendFailures) {
  const base::Error sendErr = base::Error::make("association lost");
  enum Fault { kSendError, kStall, kChannelCloses };
  // For 40,000-byte bodies the frames are start (0), a 32,768-byte chunk (1), a 7,232-byte chunk
  // (2) and end (3); a failure after the start frame has gone out leaves the device mid-upload and
  // ends the session, while a failure on a single or start frame fails only the request.
  const struct {
    const char* name;
    size_t bodySize;
    size_t atFrame;  // the fault hits this frame (a stall or a close: the frame after it)
    Fault fault;
    CodeCause want;
    bool sessionEnds;
  } cases[] = {
      {"single frame not sent",
       10,
       0,
       kSendError,
       {"SDK_CONNECTION_CLOSED", "association lost"},
       false},
      {"start frame not sent",
       40000,
       0,
       kSendError,
       {"SDK_CONNECTION_CLOSED", "association lost"},
       false},
      {"chunk not sent", 40000, 1, kSendError, {"SDK_CONNECTION_CLOSED", "association lost"}, true},
      {"end not sent", 40000, 3, kSendError, {"SDK_CONNECTION_CLOSED", "association lost"}, true},
      {"buffer full before a single frame",
       10,
       0,
       kStall,
       {"SDK_REQUEST_TIMEOUT", "context deadline exceeded"},
       false},
      {"buffer full after the start frame",
       40000,
       1,
       kStall,
       {"SDK_REQUEST_TIMEOUT", "context deadline exceeded"},
       true},
      {"channel closes after the start frame",
       40000,
       1,
       kChannelCloses,
       {"SDK_CONNECTION_CLOSED", ""},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config config = completedConfig();
    // The short timeout bounds how long the stall cases wait.
    config.requestTimeout = 50ms;
    // A fresh channel per case makes onSend indices count from 0 for this request alone.
    auto ch = std::make_shared<FakeDataChannel>();
    auto s = connectedSession(ch, config);
    const uint64_t full = config.maxDataChannelBuffer;
    // A stall at frame 0 is set before sending, since no earlier send exists to trigger it.
    if (c.fault == kStall && c.atFrame == 0) ch->buffered = full;
    ch->onSend = [&](const std::string&, size_t i) {
      if (c.fault == kSendError && i == c.atFrame) return sendErr;
      // Filling the buffer or closing the channel during send i blocks frame i+1, which is what
      // atFrame means for these faults.
      if (c.fault == kStall && i + 1 == c.atFrame) ch->buffered = full;
      if (c.fault == kChannelCloses && i + 1 == c.atFrame) ch->open = false;
      return base::Error();
    };
    auto res = s->doRequest(request("/", std::string(c.bodySize, 'b')));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(codeCause(res.error()), c.want);
    EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
    Snapshot snap = s->snapshot();
    if (c.sessionEnds) {
      EXPECT_EQ(snap.state, ConnectionState::kFailed);
      EXPECT_EQ(snap.lastError, "SDK_CONNECTION_CLOSED");
      // The session's terminal channel must already hold the reason it ended.
      auto why = SessionTestAccess::terminal(*s).tryReceive();
      ASSERT_TRUE(why.has_value());
      EXPECT_EQ(codeCause(*why),
                (CodeCause{"SDK_CONNECTION_CLOSED", "chunked request was interrupted"}));
    } else {
      EXPECT_EQ(snap.state, ConnectionState::kConnected);
    }
  }
}

TEST_F(DoTest, AnUploadThatThrowsGivesItsSlotBack) {
  Config config = completedConfig();
  config.requestTimeout = 2s;
  auto s = connect(config);
  const std::string body(40000, 'u');
  // The throw leaves sendBinary, so doRequest unwinds instead of returning an error; the
  // 40,000-byte body makes this a chunked upload.
  channel->onSend = [](const std::string&, size_t) -> base::Error { throw std::bad_alloc(); };
  EXPECT_THROW((void)s->doRequest(request("/", body)), std::bad_alloc);
  // The next upload gets the chunk slot instead of waiting for it until its deadline.
  channel->onSend = [this](const std::string& m, size_t i) { return device(m, i); };
  // With a 2 s timeout, success here shows the slot was released while unwinding.
  auto res = s->doRequest(request("/", body));
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, body);
}

TEST_F(DoTest, FramesWaitForRoomInTheSendBuffer) {
  auto s = connect();
  // A buffered amount equal to the limit leaves no room for any non-empty frame.
  channel->buffered = completedConfig().maxDataChannelBuffer;
  // Drains from another thread after 20 ms; the request must wait for room rather than fail.
  std::thread drain([&] {
    std::this_thread::sleep_for(20ms);
    channel->buffered = 0;
  });
  auto res = s->doRequest(request("/", "after the drain"));
  drain.join();
  ASSERT_TRUE(res.ok()) << res.error().text();
  EXPECT_EQ(res->body, "after the drain");
}

TEST_F(DoTest, WaitingEnds) {
  Config quick = completedConfig();
  quick.requestTimeout = 30ms;
  {
    SCOPED_TRACE("device never answers");
    // The fixture channel has no onSend here, so nothing answers and the 30 ms deadline ends the
    // wait.
    auto s = connectedSession(channel, quick);
    auto res = s->doRequest(request("/"));
    EXPECT_EQ(codeCause(res.error()),
              (CodeCause{"SDK_REQUEST_TIMEOUT", "context deadline exceeded"}));
    EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
  }
  {
    SCOPED_TRACE("caller cancels");
    auto s = connectedSession(channel);
    auto r = request("/");
    auto [callerCtx, cancelCaller] = base::Context::withCancel(base::Context::background());
    r->context = callerCtx;
    // Cancels the caller's context during the send, before any answer could arrive.
    channel->onSend = [&](const std::string&, size_t) {
      cancelCaller();
      return base::Error();
    };
    // A canceled caller context is reported under the timeout code, with its own cause.
    EXPECT_EQ(codeCause(s->doRequest(r).error()),
              (CodeCause{"SDK_REQUEST_TIMEOUT", "context canceled"}));
  }
  {
    SCOPED_TRACE("session closes");
    auto s = connectedSession(channel);
    // Signals once the request frame is out, so the close arrives while doRequest waits for an
    // answer.
    base::Notification sent;
    channel->onSend = [&](const std::string&, size_t) {
      sent.notify();
      return base::Error();
    };
    std::thread closer([&] {
      sent.waitUntil();
      (void)s->close();
    });
    auto res = s->doRequest(request("/"));
    closer.join();
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(codeCause(res.error()).code, "SDK_CONNECTION_CLOSED");
    EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
  }
}

TEST_F(DoTest, SlotWaitsEndWithTheSession) {
  // One chunked upload stalls on a full send buffer while holding both slots; a single frame
  // waits for the send slot and another upload for the chunk slot. Closing frees them all.
  auto s = connectedSession(channel);
  base::Notification stalled;
  channel->onSend = [&](const std::string&, size_t) {
    channel->buffered = completedConfig().maxDataChannelBuffer;
    stalled.notify();
    return base::Error();
  };
  // Each result starts as an error with a different code, so a thread that never assigned it fails
  // the check.
  std::vector<base::Result<HttpResponse>> results(3, base::Error::make("not run"));
  std::vector<std::thread> callers;
  callers.emplace_back([&] { results[0] = s->doRequest(request("/", std::string(40000, 'a'))); });
  // The other two start only after the first upload's start frame is out and the buffer is full.
  stalled.waitUntil();
  callers.emplace_back([&] { results[1] = s->doRequest(request("/", "small")); });
  callers.emplace_back([&] { results[2] = s->doRequest(request("/", std::string(40000, 'c'))); });
  std::this_thread::sleep_for(30ms);  // lets both reach their slot waits
  (void)s->close();
  for (auto& t : callers) t.join();
  for (const auto& r : results) {
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(codeCause(r.error()).code, "SDK_CONNECTION_CLOSED") << r.error().text();
  }
  // Only the stalled upload's start frame was ever sent.
  EXPECT_EQ(channel->sent().size(), 1u);
  EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
}

}  // namespace
}  // namespace p2pcore

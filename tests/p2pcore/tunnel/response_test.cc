/*
 * Tests how a session turns raw HTTP response frames into one outcome per exchange. Each test
 * builds a session with makeSession, registers exchanges with addExchange (each returns a result
 * queue), and feeds frame strings to handleHttpFrame. It then takes the single outcome from the
 * queue and checks the session's pending count and buffered body bytes through SessionTestAccess.
 * The cases cover per-exchange outcomes, frames that end the whole session, body limits per
 * response and per session, and what close does to pending and finished exchanges.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "p2pcore/errors.h"
#include "p2pcore/tunnel/frames.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/tunnel/fakes.h"

namespace p2pcore {
namespace {

using testing::addExchange;
using testing::chunkBase64Frame;
using testing::chunkFrame;
using testing::codeCause;
using testing::CodeCause;
using testing::endFrame;
using testing::errorFrame;
using testing::makeSession;
using testing::startFrame;

// The code and cause that the waiting exchange receives when an undecodable frame ends the
// session.
const CodeCause kViolation{"SDK_PROTOCOL_VIOLATION", "invalid HTTP response frame"};

// Exactly one outcome, taken from the queue.
ResponseResult takeOnly(const testing::ResultQueue& q) {
  // tryReceive takes at most one outcome, so a queue size of zero afterwards proves that exactly
  // one was delivered.
  auto r = q->tryReceive();
  EXPECT_TRUE(r.has_value()) << "no outcome delivered";
  EXPECT_EQ(q->size(), 0u) << "more than one outcome";
  // When nothing arrived, a default result is returned, so the caller's EXPECTs report a mismatch
  // instead of dereferencing an empty optional.
  return r ? *r : ResponseResult{};
}

// Each row lists frames for exchange "a" and the single outcome expected. A frame that arrives
// after the outcome must change nothing, whether the exchange succeeded or failed.
TEST(HttpResponse, ExchangeOutcomes) {
  struct Want {
    int status = 0;
    HeaderMap header;
    std::string body;
    // An empty code marks a successful exchange. The loop below uses this to choose which session
    // counters to check.
    CodeCause err;
  };
  auto ok = [](int status, HeaderMap h, std::string body) {
    return Want{status, std::move(h), std::move(body), {}};
  };
  // Remote error frames are expected to pass their code through with an empty cause. Only failures
  // found locally carry a cause text.
  auto fail = [](std::string code, std::string cause = "") {
    return Want{0, {}, "", {std::move(code), std::move(cause)}};
  };
  const std::string id = "a";
  const struct {
    const char* name;
    std::vector<std::string> frames;
    Want want;
  } cases[] = {
      {"start, chunks, end",
       {startFrame(id, 200, R"({"X-Case":["1","2"]})"), chunkFrame(id, "he"), chunkFrame(id, "llo"),
        endFrame(id)},
       ok(200, {{"X-Case", {"1", "2"}}}, "hello")},
      {"no headers key", {startFrame(id, 204), endFrame(id)}, ok(204, {}, "")},
      {"status 100", {startFrame(id, 100), endFrame(id)}, ok(100, {}, "")},
      {"status 599", {startFrame(id, 599), endFrame(id)}, ok(599, {}, "")},
      {"empty chunk and line breaks in Base64",
       {startFrame(id, 200), chunkBase64Frame(id, ""), chunkBase64Frame(id, "aGVs\\r\\nbG8="),
        endFrame(id)},
       ok(200, {}, "hello")},
      {"frames after the end are ignored",
       {startFrame(id, 200), chunkFrame(id, "x"), endFrame(id), chunkFrame(id, "y"),
        errorFrame(id, "LATE"), endFrame(id)},
       ok(200, {}, "x")},
      {"status 99", {startFrame(id, 99)}, fail("SDK_PROTOCOL_VIOLATION", "invalid response start")},
      {"status 600",
       {startFrame(id, 600)},
       fail("SDK_PROTOCOL_VIOLATION", "invalid response start")},
      {"second start",
       {startFrame(id, 200), startFrame(id, 200)},
       fail("SDK_PROTOCOL_VIOLATION", "invalid response start")},
      {"headers over the limits",
       {startFrame(id, 200, R"({"A":["x\ny"]})")},
       fail("SDK_PROTOCOL_VIOLATION", "response headers exceed limits")},
      {"header name that is no token",
       {startFrame(id, 200, R"({"Set Cookie":["x"]})")},
       fail("SDK_PROTOCOL_VIOLATION", "response headers exceed limits")},
      {"NUL in a header value",
       {startFrame(id, 200, R"({"A":["x\u0000y"]})")},
       fail("SDK_PROTOCOL_VIOLATION", "response headers exceed limits")},
      {"control character in a header value",
       {startFrame(id, 200, R"({"A":["ok","x\u001by"]})")},
       fail("SDK_PROTOCOL_VIOLATION", "response headers exceed limits")},
      {"tab and Latin-1 text in a header value",
       {startFrame(id, 200, R"({"A":["a\tcaf\u00e9"]})"), endFrame(id)},
       ok(200, {{"A", {"a\tcaf\xc3\xa9"}}}, "")},
      {"header without values",
       {startFrame(id, 200, R"({"A":[]})")},
       fail("SDK_PROTOCOL_VIOLATION", "response headers exceed limits")},
      {"chunk before start",
       {chunkFrame(id, "x")},
       fail("SDK_PROTOCOL_VIOLATION", "invalid response chunk")},
      {"chunk not Base64",
       {startFrame(id, 200), chunkBase64Frame(id, "aGk")},
       fail("SDK_PROTOCOL_VIOLATION", "invalid response chunk")},
      {"URL-safe Base64",
       {startFrame(id, 200), chunkBase64Frame(id, "-_8=")},
       fail("SDK_PROTOCOL_VIOLATION", "invalid response chunk")},
      {"end before start",
       {endFrame(id)},
       fail("SDK_PROTOCOL_VIOLATION", "response ended before start")},
      {"remote error before start", {errorFrame(id, "X")}, fail("X")},
      {"remote error drops a partial body",
       {startFrame(id, 200), chunkFrame(id, "part"), errorFrame(id, "DEVICE_BUSY_2")},
       fail("DEVICE_BUSY_2")},
      {"remote code of the system's own family",
       {errorFrame(id, "SDK_REQUEST_TIMEOUT")},
       fail("SDK_PROTOCOL_VIOLATION", "remote error code is invalid")},
      {"remote code of the process's family",
       {errorFrame(id, "IPC_PROTOCOL_MISMATCH")},
       fail("SDK_PROTOCOL_VIOLATION", "remote error code is invalid")},
      {"remote code of the host client's family",
       {errorFrame(id, "CLIENT_CLOSED")},
       fail("SDK_PROTOCOL_VIOLATION", "remote error code is invalid")},
      {"remote code in lower case",
       {errorFrame(id, "Busy")},
       fail("SDK_PROTOCOL_VIOLATION", "remote error code is invalid")},
      {"remote code of 65 characters",
       {errorFrame(id, std::string(65, 'A'))},
       fail("SDK_PROTOCOL_VIOLATION", "remote error code is invalid")},
      {"unknown type",
       {startFrame(id, 200), R"({"type":"http.response.trailer","id":"a"})"},
       fail("SDK_PROTOCOL_VIOLATION", "unknown response frame type")},
      {"type compared with its case",
       {R"({"type":"HTTP.RESPONSE.START","id":"a","status":200})"},
       fail("SDK_PROTOCOL_VIOLATION", "unknown response frame type")},
      {"frames after a failure are ignored",
       {chunkFrame(id, "x"), startFrame(id, 200), endFrame(id)},
       fail("SDK_PROTOCOL_VIOLATION", "invalid response chunk")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh session per case keeps pending counts and buffered bytes from leaking between rows.
    auto s = makeSession();
    auto result = addExchange(*s, id);
    // A second exchange that receives no frames. It shows that a failure or a late frame for "a"
    // never reaches "other".
    auto other = addExchange(*s, "other");
    for (const std::string& f : c.frames) s->handleHttpFrame(f);
    ResponseResult r = takeOnly(result);
    EXPECT_EQ(codeCause(r.err), c.want.err);
    EXPECT_EQ(r.status, c.want.status);
    EXPECT_EQ(r.header, c.want.header);
    EXPECT_EQ(r.body, c.want.body);
    // Success and failure differ in cleanup. A failed exchange is already removed, while a
    // finished one must be removed by the caller.
    if (c.want.err.code.empty()) {
      // A finished response stays counted until its request collects it.
      EXPECT_EQ(SessionTestAccess::pendingCount(*s), 2u);
      // The finished body still counts against the buffer until removal, for example 5 bytes for
      // "hello". The cast matches the signed 64-bit counter.
      EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), int64_t(c.want.body.size()));
      s->removePending(id);
    }
    // One exchange failing leaves the session and its other exchanges alone.
    EXPECT_EQ(SessionTestAccess::pendingCount(*s), 1u);
    EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 0);
    EXPECT_EQ(other->size(), 0u);
    // Exchange-level errors never move the session out of signaling.
    EXPECT_EQ(s->snapshot().state, ConnectionState::kSignaling);
  }
}

// Pads a frame for an exchange nobody waits for to exactly `size` bytes.
std::string frameOfSize(size_t size) {
  // The frame carries an empty body for an id with no exchange, so only its length can matter.
  // size must exceed this string's length.
  std::string f = R"({"type":"http.response.chunk","id":"nobody","bodyBase64":"")";
  // One byte is reserved for the closing brace, so the result is exactly size bytes long.
  f.append(size - f.size() - 1, ' ');
  return f + "}";
}

// Frame-level faults fail the whole session. Faults tied to a known exchange fail only that
// exchange, as the previous test shows. The unknown-id rows show that a frame for an unregistered
// id is dropped before its type or error code is checked. Even "sdk_bad" and the type "what" leave
// the session running.
TEST(HttpResponse, UndecodableFramesEndTheSession) {
  const struct {
    const char* name;
    std::string frame;
    bool endsSession;
  } cases[] = {
      {"262,144 bytes", frameOfSize(kMaxResponseFrame), false},
      {"262,145 bytes", frameOfSize(kMaxResponseFrame + 1), true},
      {"empty id", R"({"type":"http.response.end","id":""})", true},
      {"no id", R"({"type":"http.response.end"})", true},
      {"status in quotes", R"({"type":"http.response.start","id":"a","status":"200"})", true},
      {"header value not a list", R"({"type":"http.response.start","id":"a","headers":{"A":"1"}})",
       true},
      {"not JSON", "http.response.end a", true},
      {"empty message", "", true},
      {"unknown id, start", startFrame("nobody", 200), false},
      {"unknown id, end", endFrame("nobody"), false},
      {"unknown id, error", errorFrame("nobody", "sdk_bad"), false},
      {"unknown id, unknown type", R"({"type":"what","id":"nobody"})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = makeSession();
    auto result = addExchange(*s, "a");
    s->handleHttpFrame(c.frame);
    Snapshot snap = s->snapshot();
    // The session failure reaches the waiting exchange "a" as kViolation and removes it.
    if (c.endsSession) {
      EXPECT_EQ(snap.state, ConnectionState::kFailed);
      EXPECT_EQ(snap.lastError, "SDK_PROTOCOL_VIOLATION");
      EXPECT_EQ(codeCause(takeOnly(result).err), kViolation);
      EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
    } else {
      // An ignored frame delivers nothing, and "a" stays pending.
      EXPECT_EQ(snap.state, ConnectionState::kSignaling);
      EXPECT_EQ(result->size(), 0u);
      EXPECT_EQ(SessionTestAccess::pendingCount(*s), 1u);
    }
  }
}

// Sends `total` body bytes for `id` in chunks of 128 KiB, each frame under the frame limit.
void sendBody(Session& s, const std::string& id, size_t total, char fill = 'b') {
  // Each piece is 131,072 bytes. A total that is not a multiple of that ends with a shorter chunk,
  // for example 300,000 bytes as 131,072 + 131,072 + 37,856.
  const std::string piece(128 * 1024, fill);
  for (size_t sent = 0; sent < total; sent += piece.size()) {
    s.handleHttpFrame(chunkFrame(id, piece.substr(0, std::min(piece.size(), total - sent))));
  }
}

// A body of exactly kMaxResponseBody succeeds, and one byte more fails the exchange once its total
// passes the limit.
TEST(HttpResponse, OneResponseIsLimitedTo16MiB) {
  for (size_t size : {kMaxResponseBody, kMaxResponseBody + 1}) {
    SCOPED_TRACE(size);
    auto s = makeSession();
    auto result = addExchange(*s, "a");
    s->handleHttpFrame(startFrame("a", 200));
    sendBody(*s, "a", size);
    s->handleHttpFrame(endFrame("a"));
    ResponseResult r = takeOnly(result);
    if (size == kMaxResponseBody) {
      EXPECT_FALSE(r.err) << r.err.text();
      EXPECT_EQ(r.body.size(), size);
    } else {
      // Exceeding the per-response limit carries no cause text, and the partial body's bytes are
      // released from the session buffer.
      EXPECT_EQ(codeCause(r.err), (CodeCause{"SDK_RESPONSE_TOO_LARGE", ""}));
      EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 0);
    }
  }
}

TEST(HttpResponse, BufferedBodiesAreLimitedPerSession) {
  // Three 12 MiB responses arrive interleaved against the default 32 MiB session limit.
  auto s = makeSession();
  const std::vector<std::string> ids = {"a", "b", "c"};
  std::vector<testing::ResultQueue> results;
  for (const auto& id : ids) {
    results.push_back(addExchange(*s, id));
    s->handleHttpFrame(startFrame(id, 200));
  }
  const std::string piece(128 * 1024, 'z');
  // 12 MiB / 128 KiB = 96 rounds. Each round sends one piece to "a", "b" and "c" in that order, so
  // the three bodies grow together.
  const size_t pieces = 12 * 1024 * 1024 / piece.size();
  for (size_t i = 0; i < pieces; ++i) {
    for (const auto& id : ids) s->handleHttpFrame(chunkFrame(id, piece));
  }
  // The end frame for "b" arrives after its failure and is ignored. "a" and "c" complete normally.
  for (const auto& id : ids) s->handleHttpFrame(endFrame(id));

  // 32 MiB hold 256 pieces: in the 86th round "a" fills the last one and "b" is the first to
  // pass the limit. Its bytes are released, so "c" then completes.
  EXPECT_EQ(codeCause(takeOnly(results[1]).err), (CodeCause{"SDK_RESPONSE_BUFFER_FULL", ""}));
  for (size_t i : {0, 2}) {
    ResponseResult r = takeOnly(results[i]);
    EXPECT_FALSE(r.err) << r.err.text();
    EXPECT_EQ(r.body.size(), 12u * 1024 * 1024);
  }
  // The two finished bodies stay buffered, 2 × 12 MiB, until their requests collect them.
  EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 24 * 1024 * 1024);
  s->removePending("a");
  s->removePending("c");
  // Removing an id that was never registered changes no counter.
  s->removePending("absent");
  EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 0);
  EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
}

// close fails exchanges still receiving a body, yet delivers a response that already ended.
// Afterwards every frame is ignored.
TEST(HttpResponse, ShutdownFailsWhatIsPendingAndLaterFramesAreIgnored) {
  auto s = makeSession();
  auto waiting = addExchange(*s, "waiting");
  auto finished = addExchange(*s, "finished");
  s->handleHttpFrame(startFrame("waiting", 200));
  s->handleHttpFrame(chunkFrame("waiting", "partial"));
  s->handleHttpFrame(startFrame("finished", 200));
  s->handleHttpFrame(chunkFrame("finished", "all"));
  s->handleHttpFrame(endFrame("finished"));

  (void)s->close();
  EXPECT_EQ(codeCause(takeOnly(waiting).err),
            (CodeCause{"SDK_CONNECTION_CLOSED", "closed by client"}));
  // "finished" received its end frame before close, so it keeps its body instead of the close
  // error.
  EXPECT_EQ(takeOnly(finished).body, "all");
  EXPECT_EQ(SessionTestAccess::pendingCount(*s), 0u);
  // Both the partial and the finished body are released by close.
  EXPECT_EQ(SessionTestAccess::bufferedResponseBody(*s), 0);

  s->handleHttpFrame(endFrame("waiting"));
  // An empty id would fail an open session. After close it is ignored, so the state stays closed
  // and lastError stays unchanged.
  s->handleHttpFrame(R"({"type":"http.response.end","id":""})");
  EXPECT_EQ(waiting->size(), 0u);
  EXPECT_EQ(s->snapshot().state, ConnectionState::kClosed);
  EXPECT_EQ(s->snapshot().lastError, "SDK_CONNECTION_CLOSED");
}

}  // namespace
}  // namespace p2pcore

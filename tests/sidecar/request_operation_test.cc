// The request operation through `handle`, on a connected core session whose device answers
// by the request path (see FakeDevice).
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>

#include "base/base64.h"
#include "cmd/quillop-connectivity-sidecar/core_session.h"
#include "cmd/quillop-connectivity-sidecar/request_answer.h"
#include "core_fixture.h"

namespace sidecartest {
namespace {

// The exact text of an error answer for request `r1`; `run` compares the whole written answer
// against it, so an extra or missing member fails the case.
std::string requestError(const std::string& code) {
  return R"({"code":")" + code +
         R"(","operation":"request","protocol_version":1,"request_id":"r1","type":"error"})";
}

// The body the device sends for /bytes/N.
std::string deviceBytes(size_t n) {
  std::string b(n, '\0');
  // Byte i is 'a' + i % 26, so `/bytes/5` yields "abcde" and large sizes still have bodies that
  // can be compared.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<char>('a' + i % 26);
  return b;
}

std::string quoted(const std::string& s) {
  // Writing through the JSON writer escapes quotes, backslashes and control characters, so paths
  // such as "/a\\b" or "/a\x01" still give valid JSON.
  return base::json::write(Value(s));
}

// The request member with a path and optional extras written after it.
std::string req(const std::string& path, const std::string& extra = "") {
  // For example, `req("/e", R"("method":"PUT")")` gives {"relative_path":"/e","method":"PUT"}.
  return R"({"relative_path":)" + quoted(path) + (extra.empty() ? "" : "," + extra) + "}";
}

std::string bodyMember(const std::string& bytes) {
  return R"("body_base64":")" + base::base64::encode(bytes) + "\"";
}

// With default member initialisers, `Sent{"GET", "/bare"}` leaves the headers and body empty.
struct Sent {
  std::string method{};
  std::string path{};
  p2pcore::HeaderMap headers{};  // values compared without regard to order
  std::string body{};
};

// `refused` fills only the first three members, which leaves `sent` empty; `run` then checks that
// the device received nothing.
struct Case {
  std::string name;
  std::string line;
  std::string code;  // empty: a response is expected
  int status = 200;
  std::string headers{};       // the answer's headers as written
  std::string body{};          // decoded
  std::optional<Sent> sent{};  // what the device must have received
};

class RequestOperation : public SidecarCoreTest {
 protected:
  // All cases share the single session "s1" from one direct connection, and `dialled[0]` is its
  // device.
  void SetUp() override {
    SidecarCoreTest::SetUp();
    scriptBoth();
    connectDirect("s1", "t1");
    ASSERT_EQ(dialled.size(), 1u);
  }

  void run(const Case& c) {
    SCOPED_TRACE(c.name);
    // The device's history grows across the cases of a test, so only requests added after this
    // count belong to this case.
    const size_t seenBefore = dialled[0].device->seen().size();
    auto got = sidecar::handle(*srv, c.line);
    // Refusals are still successful results from `handle`: they come back as error answers, not as
    // failed results.
    ASSERT_TRUE(got.ok());
    auto written = base::json::parse(sidecar::answerText(*got));
    ASSERT_TRUE(written.ok());
    const Value& a = *written;
    if (!c.code.empty()) {
      EXPECT_EQ(base::json::write(a), requestError(c.code));
    } else {
      ASSERT_NE(a.find("type"), nullptr);
      ASSERT_EQ(a.find("type")->asString(), "response") << base::json::write(a).substr(0, 300);
      // The sorted key list must match exactly, so a response carries exactly these seven members,
      // no more and no fewer.
      std::vector<std::string> keys;
      for (const auto& m : a.members()) keys.push_back(m.key);
      std::sort(keys.begin(), keys.end());
      EXPECT_EQ(keys,
                (std::vector<std::string>{"body_base64", "headers", "operation", "protocol_version",
                                          "request_id", "status", "type"}));
      EXPECT_EQ(a.find("operation")->asString(), "request");
      EXPECT_EQ(a.find("request_id")->asString(), "r1");
      EXPECT_EQ(a.find("status")->asInt64(), c.status);
      EXPECT_EQ(base::json::write(*a.find("headers")), c.headers);
      auto body = base::base64::decode(a.find("body_base64")->asString());
      ASSERT_TRUE(body.ok());
      // Sizes are compared first and the bodies only through `EXPECT_TRUE`, so a mismatch on
      // bodies of several MiB does not print them.
      EXPECT_EQ(body->size(), c.body.size());
      EXPECT_TRUE(*body == c.body);
    }
    auto seen = dialled[0].device->seen();
    // A case with no `sent` was refused before anything went to the device, so the device's
    // history must not grow.
    if (!c.sent) {
      EXPECT_EQ(seen.size(), seenBefore) << "the device got a request";
      return;
    }
    ASSERT_EQ(seen.size(), seenBefore + 1);
    const SeenRequest& s = seen.back();
    EXPECT_EQ(s.method, c.sent->method);
    EXPECT_EQ(s.path, c.sent->path);
    p2pcore::HeaderMap headers = s.headers;
    // Only the order of values within a field is ignored; field names must match exactly, which is
    // how canonicalised names are checked.
    for (auto& [k, v] : headers) std::sort(v.begin(), v.end());
    EXPECT_EQ(headers, c.sent->headers);
    EXPECT_EQ(s.body.size(), c.sent->body.size());
    EXPECT_TRUE(s.body == c.sent->body);
  }
};

std::string echoed(const std::string& method, const std::string& path) {
  // The headers the fake device answers with, echoing the method and path it received.
  return R"({"X-Method":")" + method + R"(","X-Path":)" + quoted(path) + "}";
}

// An echoed request: the device saw `method`, `path`, `headers` and `body`, and sent the body
// back.
Case echo(std::string name, std::string request, std::string method, std::string path,
          p2pcore::HeaderMap headers = {}, std::string body = "") {
  // An echoed case always expects status 200 and a response body equal to the body that was sent.
  return {std::move(name),
          requestLine("s1", request),
          "",
          200,
          echoed(method, path),
          body,
          Sent{method, path, std::move(headers), body}};
}

Case refused(std::string name, std::string line, std::string code) {
  return {std::move(name), std::move(line), std::move(code)};
}

TEST_F(RequestOperation, Paths) {
  // `longPath` is 2048 bytes, the longest path accepted; the case that adds one more 'p' makes
  // 2049 bytes, which is refused.
  const std::string longPath = "/" + std::string(2047, 'p');
  const Case cases[] = {
      echo("root", req("/"), "GET", "/"),
      echo("query sent along", req("/a/b?x=1&y=%20"), "GET", "/a/b?x=1&y=%20"),
      echo("empty query kept", req("/a?"), "GET", "/a?"),
      echo("escapes kept", req("/a%20b/c"), "GET", "/a%20b/c"),
      echo("space escaped", req("/a b"), "GET", "/a%20b"),
      echo("2,048 bytes", req(longPath), "GET", longPath),
      echo("keys without regard to case", R"({"Relative_Path":"/k"})", "GET", "/k"),
      refused("empty", requestLine("s1", req("")), "SDK_REQUEST_INVALID"),
      refused("absent", requestLine("s1", "{}"), "SDK_REQUEST_INVALID"),
      refused("no leading slash", requestLine("s1", req("a/b")), "SDK_REQUEST_INVALID"),
      refused("two slashes", requestLine("s1", req("//host/x")), "SDK_REQUEST_INVALID"),
      refused("escaped second slash", requestLine("s1", req("/%2Fhost/x")), "SDK_REQUEST_INVALID"),
      refused("backslash", requestLine("s1", req("/a\\b")), "SDK_REQUEST_INVALID"),
      refused("fragment", requestLine("s1", req("/a#f")), "SDK_REQUEST_INVALID"),
      refused("absolute URL", requestLine("s1", req("https://dev.test/x")), "SDK_REQUEST_INVALID"),
      refused("scheme only", requestLine("s1", req("mailto:/x")), "SDK_REQUEST_INVALID"),
      refused("bad escape", requestLine("s1", req("/a%zz")), "SDK_REQUEST_INVALID"),
      refused("control character", requestLine("s1", req("/a\x01")), "SDK_REQUEST_INVALID"),
      refused("2,049 bytes", requestLine("s1", req(longPath + "p")), "SDK_REQUEST_INVALID"),
  };
  for (const Case& c : cases) run(c);
}

TEST_F(RequestOperation, BodiesAndMethods) {
  // 2,097,152 bytes is the largest body accepted. Its Base64 text is 699,051 groups of four, that
  // is 2,796,204 characters, the same length as `longestText`.
  const std::string twoMiB = deviceBytes(2'097'152);
  // 2,796,204 characters of which all but four are line breaks: three bytes of body.
  const std::string longestText = "YWJj" + std::string(2'796'200, '\n');
  // Size limits act on the Base64 text as well as on the decoded body, so one extra line break is
  // refused even though the body is three bytes. Token and size checks come before the session
  // lookup, but the lower-case check belongs to the core, so an unknown session answers
  // SDK_CONNECTION_CLOSED first.
  const Case cases[] = {
      echo("no body", req("/e"), "GET", "/e"),
      echo("empty body", req("/e", R"("body_base64":"")"), "GET", "/e"),
      echo("body", req("/e", R"("method":"POST",)" + bodyMember("hello")), "POST", "/e", {},
           "hello"),
      echo("line breaks skipped", req("/e", R"("method":"PUT","body_base64":"aGVs\r\nbG8=\n")"),
           "PUT", "/e", {}, "hello"),
      echo("longest Base64 text",
           req("/e", R"("method":"POST","body_base64":)" + quoted(longestText)), "POST", "/e", {},
           "abc"),
      echo("chunked upload of 2 MiB", req("/e", R"("method":"POST",)" + bodyMember(twoMiB)), "POST",
           "/e", {}, twoMiB),
      refused("2 MiB and one byte", requestLine("s1", req("/e", bodyMember(twoMiB + "x"))),
              "SDK_REQUEST_TOO_LARGE"),
      refused("Base64 text too long however small its body",
              requestLine("s1", req("/e", R"("body_base64":)" + quoted(longestText + "\n"))),
              "SDK_REQUEST_TOO_LARGE"),
      refused("no padding", requestLine("s1", req("/e", R"("body_base64":"aGVsbG8")")),
              "SDK_REQUEST_INVALID"),
      refused("URL-safe alphabet", requestLine("s1", req("/e", R"("body_base64":"-_8=")")),
              "SDK_REQUEST_INVALID"),
      refused("body not a string", requestLine("s1", req("/e", R"("body_base64":5)")),
              "IPC_INVALID_MESSAGE"),
      echo("empty method", req("/m", R"("method":"")"), "GET", "/m"),
      echo("other token", req("/m", R"("method":"DELETE")"), "DELETE", "/m"),
      // Lower case is a token: the core, not the sidecar, refuses it.
      refused("lower case", requestLine("s1", req("/m", R"("method":"get")")),
              "SDK_REQUEST_INVALID"),
      refused("lower case for no session", requestLine("nope", req("/m", R"("method":"get")")),
              "SDK_CONNECTION_CLOSED"),
      refused("not a token", requestLine("s1", req("/m", R"("method":"GE T")")),
              "SDK_REQUEST_INVALID"),
      refused("not a token for no session", requestLine("nope", req("/m", R"("method":"GE T")")),
              "SDK_REQUEST_INVALID"),
  };
  for (const Case& c : cases) run(c);
}

TEST_F(RequestOperation, Headers) {
  // Header names are canonicalised word by word and merged when they collide, while names that are
  // not tokens pass through unchanged. An empty or null array adds no field, and with a repeated
  // JSON key the later value wins.
  const Case cases[] = {
      echo("canonical forms merge",
           req("/h", R"("headers":{"content-type":["a"],"Content-Type":["b"]})"), "GET", "/h",
           {{"Content-Type", {"a", "b"}}}),
      echo("each word capitalised", req("/h", R"("headers":{"x-MULTI-word":["1","2"]})"), "GET",
           "/h", {{"X-Multi-Word", {"1", "2"}}}),
      echo("key with a space unchanged", req("/h", R"("headers":{"bad key":["v"]})"), "GET", "/h",
           {{"bad key", {"v"}}}),
      echo("key with another character unchanged", req("/h", R"("headers":{"x-é":["v"]})"), "GET",
           "/h", {{"x-é", {"v"}}}),
      echo("no values, no field", req("/h", R"("headers":{"X-None":[],"X-Null":null})"), "GET",
           "/h"),
      echo("repeated key: the later array", req("/h", R"("headers":{"A":["1"],"A":["2"]})"), "GET",
           "/h", {{"A", {"2"}}}),
      refused("Host refused by the core",
              requestLine("s1", req("/h", R"("headers":{"host":["d"]})")), "SDK_REQUEST_INVALID"),
      refused("value as a string", requestLine("s1", req("/h", R"("headers":{"Accept":"x"})")),
              "IPC_INVALID_MESSAGE"),
      refused("value of numbers", requestLine("s1", req("/h", R"("headers":{"Accept":[1]})")),
              "IPC_INVALID_MESSAGE"),
  };
  for (const Case& c : cases) run(c);
}

TEST_F(RequestOperation, MessagesAndSessions) {
  // The envelope omits `type` and `session_id`, so each case supplies its own, sometimes
  // malformed, versions of them.
  const std::string envelope = R"({"protocol_version":1,"operation":"request","request_id":"r1",)";
  const Case cases[] = {
      refused("type close",
              envelope + R"("type":"close","session_id":"s1","request":{"relative_path":"/"}})",
              "IPC_INVALID_MESSAGE"),
      refused("no type", envelope + R"("session_id":"s1","request":{"relative_path":"/"}})",
              "IPC_INVALID_MESSAGE"),
      refused("empty session", requestLine("", req("/")), "IPC_INVALID_MESSAGE"),
      refused("session as number", envelope + R"("type":"request","session_id":1,"request":{}})",
              "IPC_INVALID_MESSAGE"),
      refused("request as string",
              envelope + R"("type":"request","session_id":"s1","request":"/"})",
              "IPC_INVALID_MESSAGE"),
      refused("unknown session", requestLine("s2", req("/")), "SDK_CONNECTION_CLOSED"),
      refused("bad path before unknown session", requestLine("s2", req("x")),
              "SDK_REQUEST_INVALID"),
      refused("large body before unknown session",
              requestLine("s2", req("/", bodyMember(deviceBytes(2'097'153)))),
              "SDK_REQUEST_TOO_LARGE"),
  };
  for (const Case& c : cases) run(c);
}

TEST_F(RequestOperation, Responses) {
  // A response may carry up to 16,777,216 body bytes, and one more byte gives
  // SDK_RESPONSE_TOO_LARGE. Multiple header values are joined with ", ", and a device error code
  // becomes the answer's code. The device still sees every one of these requests.
  const Case cases[] = {
      {"no headers", requestLine("s1", req("/bare")), "", 200, "{}", "", Sent{"GET", "/bare"}},
      {"values joined", requestLine("s1", req("/multi")), "", 200, R"({"X-Multi":"a, b"})", "",
       Sent{"GET", "/multi"}},
      {"status", requestLine("s1", req("/status/204")), "", 204, R"({"Content-Length":"0"})", "",
       Sent{"GET", "/status/204"}},
      {"16 MiB", requestLine("s1", req("/bytes/16777216")), "", 200, "{}", deviceBytes(16'777'216),
       Sent{"GET", "/bytes/16777216"}},
      {"16 MiB and one byte", requestLine("s1", req("/bytes/16777217")), "SDK_RESPONSE_TOO_LARGE",
       0, "", "", Sent{"GET", "/bytes/16777217"}},
      {"device error code", requestLine("s1", req("/error/DEVICE_BUSY")), "DEVICE_BUSY", 0, "", "",
       Sent{"GET", "/error/DEVICE_BUSY"}},
      // The session survives every failure above.
      echo("still usable", req("/after"), "GET", "/after"),
  };
  for (const Case& c : cases) run(c);
}

TEST_F(RequestOperation, AnswerWrittenExactly) {
  EXPECT_EQ(answer(requestLine("s1", req("/status/204"))),
            R"({"body_base64":"","headers":{"Content-Length":"0"},"operation":"request",)"
            R"("protocol_version":1,"request_id":"r1","status":204,"type":"response"})");
  EXPECT_EQ(answer(requestLine("s1", req("/bytes/5"), "<r>")),
            R"({"body_base64":"YWJjZGU=","headers":{},"operation":"request",)"
            R"("protocol_version":1,"request_id":"\u003cr\u003e","status":200,"type":"response"})");
}

TEST_F(RequestOperation, ASessionThatEndedStaysRegistered) {
  (void)dialled[0].session->close();
  EXPECT_EQ(answer(requestLine("s1", req("/"))), requestError("SDK_CONNECTION_CLOSED"));
  EXPECT_NE(sidecar::lookupCoreSession(*srv, "s1"), nullptr);
}

// Calls `requestAnswer` directly, without a session. An empty value list becomes "", and empty
// values inside a list are kept between separators.
TEST(RequestAnswer, BodyLimitAndJoining) {
  p2pcore::HttpResponse big;
  big.statusCode = 200;
  big.body = std::string(16'777'217, 'b');
  EXPECT_EQ(sidecar::answerText(sidecar::requestAnswer("r1", std::move(big))),
            requestError("SDK_RESPONSE_TOO_LARGE"));

  p2pcore::HttpResponse r;
  r.statusCode = 599;
  r.header = {{"A", {}}, {"B", {"1"}}, {"C", {"1", "", "3"}}};
  r.body = "\xff";
  EXPECT_EQ(sidecar::answerText(sidecar::requestAnswer("r1", std::move(r))),
            R"({"body_base64":"/w==","headers":{"A":"","B":"1","C":"1, , 3"},)"
            R"("operation":"request","protocol_version":1,"request_id":"r1","status":599,)"
            R"("type":"response"})");
}

}  // namespace
}  // namespace sidecartest

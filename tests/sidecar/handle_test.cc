/*
 * Drives handle, which takes the Server holding registered sessions and one input line. It either
 * returns an answer, rendered here through answerText, or fails when the line cannot be decoded as
 * an envelope at all. Decodable lines are checked in a fixed order: request_id, then
 * protocol_version, then operation, and the first failing check picks the error code. A valid
 * close answers with a response and, if the named session is registered, closes and unregisters
 * it. FakeSession counts close calls so each case can verify whether s1 was touched.
 */
#include "cmd/quillop-connectivity-sidecar/handle.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/responses.h"

namespace {

using sidecar::Server;

// Records how many times the server closed it instead of tearing anything down.
class FakeSession final : public sidecar::RegisteredSession {
 public:
  void close() override { ++closes; }
  int closes = 0;
};

// Builds the exact error text with members in alphabetical key order, as the serialiser writes
// them. Arguments are pasted in raw, so callers pass already-escaped JSON, such as a\\nb for a
// request_id holding a line feed.
std::string errorAnswer(const std::string& code, const std::string& operation,
                        const std::string& requestId) {
  return R"({"code":")" + code + R"(","operation":")" + operation +
         R"(","protocol_version":1,"request_id":")" + requestId + R"(","type":"error"})";
}

const std::string kClosed =
    R"({"operation":"close","protocol_version":1,"request_id":"r1","type":"response"})";

// closesS1 marks the cases in which session s1 must be closed exactly once and removed from the
// server.
struct Case {
  std::string name;
  std::string line;
  std::optional<std::string> want;  // nullopt: the line is fatal
  bool closesS1 = false;
};

std::vector<Case> cases() {
  // 128 bytes is the longest request_id accepted; the 129-byte one is rejected yet echoed in full.
  const std::string id128(128, 'i');
  const std::string id129(129, 'i');
  // Expected answer when every envelope member reads as empty.
  const std::string invalidEmpty = errorAnswer("IPC_INVALID_MESSAGE", "", "");
  // A close needs type close, and a string session_id if one is given. An unknown or absent
  // session is still answered as closed, with no session touched.
  return {
      // Lines that are not a decodable envelope.
      {"empty line", "", std::nullopt},
      {"blank line", "   \t", std::nullopt},
      {"array", "[]", std::nullopt},
      {"string", R"("close")", std::nullopt},
      {"number", "1", std::nullopt},
      {"true", "true", std::nullopt},
      {"not json", "close", std::nullopt},
      {"truncated object", R"({"request_id":"r1")", std::nullopt},
      {"text after the value", "{} {}", std::nullopt},
      {"version as string", R"({"protocol_version":"1","request_id":"r1","operation":"close"})",
       std::nullopt},
      {"version with fraction", R"({"protocol_version":1.0,"request_id":"r1"})", std::nullopt},
      {"version with exponent", R"({"protocol_version":1e0,"request_id":"r1"})", std::nullopt},
      {"version beyond 64 bits", R"({"protocol_version":9223372036854775808})", std::nullopt},
      {"request_id as number", R"({"protocol_version":1,"request_id":7,"operation":"close"})",
       std::nullopt},
      {"operation as object", R"({"protocol_version":1,"request_id":"r1","operation":{}})",
       std::nullopt},
      {"type as number", R"({"protocol_version":1,"request_id":"r1","operation":"close","type":1})",
       std::nullopt},

      // Envelope checks, in order.
      {"empty object", "{}", invalidEmpty},
      {"null", "null", invalidEmpty},
      {"null with blanks", " \t null ", invalidEmpty},
      {"null members read as empty",
       R"({"protocol_version":null,"request_id":null,"operation":null,"type":null})", invalidEmpty},
      {"request_id of 129 bytes is echoed whole",
       R"({"protocol_version":1,"request_id":")" + id129 +
           R"(","operation":"close","type":"close"})",
       errorAnswer("IPC_INVALID_MESSAGE", "close", id129)},
      {"request_id with a line feed",
       R"({"protocol_version":1,"request_id":"a\nb","operation":"close","type":"close"})",
       errorAnswer("IPC_INVALID_MESSAGE", "close", "a\\nb")},
      {"request_id with a carriage return",
       R"({"protocol_version":1,"request_id":"a\rb","operation":"close","type":"close"})",
       errorAnswer("IPC_INVALID_MESSAGE", "close", "a\\rb")},
      {"request_id with NUL",
       R"({"protocol_version":1,"request_id":"a\u0000b","operation":"close","type":"close"})",
       errorAnswer("IPC_INVALID_MESSAGE", "close", "a\\u0000b")},
      {"bad request_id before wrong version",
       R"({"protocol_version":2,"request_id":"","operation":"close"})",
       errorAnswer("IPC_INVALID_MESSAGE", "close", "")},
      {"wrong version",
       R"({"protocol_version":2,"request_id":"r1","operation":"close","type":"close"})",
       errorAnswer("IPC_PROTOCOL_MISMATCH", "close", "r1")},
      {"missing version", R"({"request_id":"r1","operation":"close","type":"close"})",
       errorAnswer("IPC_PROTOCOL_MISMATCH", "close", "r1")},
      {"wrong version before unknown operation",
       R"({"protocol_version":0,"request_id":"r1","operation":"nope"})",
       errorAnswer("IPC_PROTOCOL_MISMATCH", "nope", "r1")},
      {"unknown operation", R"({"protocol_version":1,"request_id":"r1","operation":"nope"})",
       errorAnswer("IPC_INVALID_MESSAGE", "nope", "r1")},
      {"operation compared with case",
       R"({"protocol_version":1,"request_id":"r1","operation":"Close","type":"close"})",
       errorAnswer("IPC_INVALID_MESSAGE", "Close", "r1")},
      {"empty operation", R"({"protocol_version":1,"request_id":"r1"})",
       errorAnswer("IPC_INVALID_MESSAGE", "", "r1")},
      {"invalid UTF-8 is echoed as U+FFFD",
       "{\"protocol_version\":1,\"request_id\":\"a\xff\\ud800\",\"operation\":\"x\"}",
       errorAnswer("IPC_INVALID_MESSAGE", "x", "a\xef\xbf\xbd\xef\xbf\xbd")},
      {"answers are escaped for HTML",
       R"({"protocol_version":1,"request_id":"<a&b>","operation":"x"})",
       errorAnswer("IPC_INVALID_MESSAGE", "x", "\\u003ca\\u0026b\\u003e")},

      // The close operation.
      {"close",
       R"({"protocol_version":1,"request_id":"r1","operation":"close","type":"close","session_id":"s1"})",
       kClosed, true},
      {"close with keys in other case",
       R"({"Protocol_Version":1,"REQUEST_ID":"r1","Operation":"close","TYPE":"close","Session_ID":"s1"})",
       kClosed, true},
      {"key in other case is read over an earlier one",
       R"({"request_id":"x","REQUEST_ID":"r1","protocol_version":1,"operation":"close","type":"close"})",
       kClosed},
      {"later duplicate wins",
       R"({"request_id":"x","protocol_version":1,"operation":"close","type":"close","request_id":"r1","session_id":"s0","session_id":"s1"})",
       kClosed, true},
      {"request_id of 128 bytes",
       R"({"protocol_version":1,"request_id":")" + id128 +
           R"(","operation":"close","type":"close"})",
       R"({"operation":"close","protocol_version":1,"request_id":")" + id128 +
           R"(","type":"response"})"},
      {"unknown session",
       R"({"protocol_version":1,"request_id":"r1","operation":"close","type":"close","session_id":"s2"})",
       kClosed},
      {"no session",
       R"({"protocol_version":1,"request_id":"r1","operation":"close","type":"close"})", kClosed},
      {"unknown keys ignored",
       R"({"protocol_version":1,"request_id":"r1","operation":"close","type":"close","extra":[1,{"a":null}]})",
       kClosed},
      {"close of type request",
       R"({"protocol_version":1,"request_id":"r1","operation":"close","type":"request","session_id":"s1"})",
       errorAnswer("IPC_INVALID_MESSAGE", "close", "r1")},
      {"close without type",
       R"({"protocol_version":1,"request_id":"r1","operation":"close","session_id":"s1"})",
       errorAnswer("IPC_INVALID_MESSAGE", "close", "r1")},
      {"close with numeric session_id",
       R"({"protocol_version":1,"request_id":"r1","operation":"close","type":"close","session_id":1})",
       errorAnswer("IPC_INVALID_MESSAGE", "close", "r1")},
  };
}

// Each case gets a new Server with s1 registered, so session state from one case never reaches the
// next. Both the close count and the registry lookup are checked, so closing without
// unregistering, or the reverse, fails.
TEST(Handle, AnswersEachLineOrReportsItFatal) {
  for (const Case& c : cases()) {
    Server srv(base::Context::background(), std::chrono::seconds(8));
    auto s1 = std::make_shared<FakeSession>();
    ASSERT_TRUE(srv.addSession("s1", s1));
    auto got = handle(srv, c.line);
    if (!c.want) {
      // For a line that should be fatal, the unexpected answer is printed to show what was
      // produced instead.
      EXPECT_FALSE(got.ok()) << c.name << ": " << (got.ok() ? sidecar::answerText(*got) : "");
    } else {
      ASSERT_TRUE(got.ok()) << c.name << ": " << got.error().text();
      EXPECT_EQ(sidecar::answerText(*got), *c.want) << c.name;
    }
    EXPECT_EQ(s1->closes, c.closesS1 ? 1 : 0) << c.name;
    EXPECT_EQ(srv.lookupSession("s1") == nullptr, c.closesS1) << c.name;
  }
}

// The second close finds s1 already gone and still returns the same response, so the caller sees
// two answers while the session sees a single close.
TEST(Handle, ClosingTwiceAnswersTwiceAndClosesOnce) {
  Server srv(base::Context::background(), std::chrono::seconds(8));
  auto s1 = std::make_shared<FakeSession>();
  ASSERT_TRUE(srv.addSession("s1", s1));
  const std::string line =
      R"({"protocol_version":1,"request_id":"r1","operation":"close","type":"close","session_id":"s1"})";
  for (int i = 0; i < 2; ++i) {
    auto got = handle(srv, line);
    ASSERT_TRUE(got.ok());
    EXPECT_EQ(sidecar::answerText(*got), kClosed);
  }
  EXPECT_EQ(s1->closes, 1);
}

// Pins the serialised error object: exactly code, operation, protocol_version, request_id and
// type, in key order, with the version written as the number 1.
TEST(ErrorResponse, HasExactlyTheFiveMembers) {
  EXPECT_EQ(
      base::json::write(sidecar::errorResponse("r1", "close", "IPC_INVALID_MESSAGE")),
      R"({"code":"IPC_INVALID_MESSAGE","operation":"close","protocol_version":1,"request_id":"r1","type":"error"})");
}

}  // namespace

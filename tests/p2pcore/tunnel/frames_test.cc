/*
 * Checks the tunnel's frame codec and request rules on their own, without a session: the exact
 * JSON text of encoded request frames, typed but lenient decoding of response frames, and when a
 * long body value is read in place. It also pins the header limits, the stricter character rules
 * for response headers, the allowed methods, how request targets are escaped, the form of request
 * IDs and the arithmetic of the DataChannel buffer budget. Each test is table-driven and calls the
 * functions directly.
 */
#include "p2pcore/tunnel/frames.h"

#include <gtest/gtest.h>

#include <string>

#include "p2pcore/tunnel/headers.h"
#include "p2pcore/tunnel/request_rules.h"

namespace p2pcore {
namespace {

TEST(HttpFrames, RequestFrameEncoding) {
  // Fields are type, id, method, path, headers, Base64 text, then raw body bytes; raw bytes are
  // encoded only when the Base64 text is empty, empty members other than type and id are left out,
  // and names sort by byte value, so "A" comes before "b".
  const struct {
    const char* name;
    HttpRequestFrame frame;
    std::string want;
  } cases[] = {
      {"whole request, keys in order, names sorted",
       {"http.request", "id1", "POST", "/x?a=1", {{"b", {"2", "3"}}, {"A", {"1"}}}, "aGk=", {}},
       R"({"type":"http.request","id":"id1","method":"POST","path":"/x?a=1",)"
       R"("headers":{"A":["1"],"b":["2","3"]},"bodyBase64":"aGk="})"},
      {"empty body and headers left out",
       {"http.request", "id1", "GET", "/", {}, "", {}},
       R"({"type":"http.request","id":"id1","method":"GET","path":"/"})"},
      {"chunk",
       {"http.request.chunk", "id1", "", "", {}, "AA==", {}},
       R"({"type":"http.request.chunk","id":"id1","bodyBase64":"AA=="})"},
      {"raw body encoded in place",
       {"http.request", "id1", "PUT", "/", {}, "", "hi"},
       R"({"type":"http.request","id":"id1","method":"PUT","path":"/","bodyBase64":"aGk="})"},
      {"Base64 text wins over raw bytes",
       {"http.request.chunk", "id1", "", "", {}, "AA==", "hi"},
       R"({"type":"http.request.chunk","id":"id1","bodyBase64":"AA=="})"},
      {"end",
       {"http.request.end", "id1", "", "", {}, "", {}},
       R"({"type":"http.request.end","id":"id1"})"},
      {"type and id even when empty", {}, R"({"type":"","id":""})"},
      {"HTML-safe escapes, line separators, invalid UTF-8",
       {"http.request",
        "i",
        "GET",
        "/<a>&\"\\",
        {{"X", {"\xe2\x80\xa8\xe2\x80\xa9\xff\n"}}},
        "",
        {}},
       R"({"type":"http.request","id":"i","method":"GET","path":"/\u003ca\u003e\u0026\"\\",)"
       R"("headers":{"X":["\u2028\u2029\ufffd\n"]}})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(encodeRequestFrame(c.frame), c.want) << c.name;
  }
}

TEST(HttpFrames, ResponseFrameDecoding) {
  // Member names match regardless of case, unknown members are skipped, and a repeated headers
  // member replaces the earlier one whole, so A disappears and C keeps an empty list.
  auto f = decodeResponseFrame(
      R"({"TYPE":"http.response.start","Id":"a","status":200,"headers":{"A":["1"],"B":["2"]},)"
      R"("extra":[1,{}],"headers":{"B":["3"],"C":[]},"bodybase64":"eA==","CODE":"X"})");
  ASSERT_TRUE(f.ok()) << f.error().text();
  EXPECT_EQ(f->type, "http.response.start");
  EXPECT_EQ(f->id, "a");
  EXPECT_EQ(f->status, 200);
  EXPECT_EQ(f->headers, (HeaderMap{{"A", {"1"}}, {"B", {"3"}}, {"C", {}}}));
  EXPECT_EQ(f->bodyBase64, "eA==");
  EXPECT_EQ(f->code, "X");

  // For repeated scalar members the last value wins.
  auto repeated = decodeResponseFrame(R"({"id":"a","id":"b","status":1,"status":2})");
  ASSERT_TRUE(repeated.ok());
  EXPECT_EQ(repeated->id, "b");
  EXPECT_EQ(repeated->status, 2);

  // Refused: wrong JSON kinds for status, headers, header values, id and body, a non-integer
  // status, a top-level array, trailing content and a truncated object.
  for (const char* bad : {
           R"({"id":"a","status":"200"})",
           R"({"id":"a","status":200.5})",
           R"({"id":"a","headers":{"A":"1"}})",
           R"({"id":"a","headers":{"A":[1]}})",
           R"({"id":"a","headers":[]})",
           R"({"id":7})",
           R"({"id":"a","bodyBase64":true})",
           R"(["id"])",
           R"({"id":"a"} {})",
           R"({"id":"a")",
       }) {
    EXPECT_FALSE(decodeResponseFrame(bad).ok()) << bad;
  }
}

TEST(HttpFrames, LongBodyTextIsReadInPlace) {
  // 8,192-byte Base64 text without escapes is returned as a view into the message itself; short
  // values and values with escapes are copies.
  const std::string longText(8192, 'Q');
  const std::string escaped = std::string(8192, 'Q') + "\\/";  // "\/" decodes to "/"
  const struct {
    const char* name;
    std::string message;
    std::string want;
    bool inMessage;
  } cases[] = {
      {"chunk", R"({"type":"http.response.chunk","id":"a","bodyBase64":")" + longText + R"("})",
       longText, true},
      {"key in another case", R"({"id":"a","BODYBASE64":")" + longText + R"("})", longText, true},
      {"an escape: decoded copy", R"({"id":"a","bodyBase64":")" + escaped + R"("})",
       std::string(8192, 'Q') + "/", false},
      {"a later short value wins",
       R"({"id":"a","bodyBase64":")" + longText + R"(","bodyBase64":"eA=="})", "eA==", false},
      {"a later long value wins",
       R"({"id":"a","bodyBase64":"eA==","bodyBase64":")" + longText + R"("})", longText, true},
      {"nested member is not the body", R"({"id":"a","x":{"bodyBase64":")" + longText + R"("}})",
       "", false},
      {"short body copied", R"({"id":"a","bodyBase64":"eA=="})", "eA==", false},
  };
  for (const auto& c : cases) {
    auto f = decodeResponseFrame(c.message);
    ASSERT_TRUE(f.ok()) << c.name;
    EXPECT_EQ(f->bodyBase64Text(), c.want) << c.name;
    // inMessage checks whether the text points into the message buffer, so such a frame's text is
    // valid only while the message lives.
    const char* at = f->bodyBase64Text().data();
    EXPECT_EQ(at >= c.message.data() && at < c.message.data() + c.message.size(), c.inMessage)
        << c.name;
  }
  // A long value of another member, or of the wrong kind, reads as before.
  auto longId = decodeResponseFrame(R"({"id":")" + longText + R"(","bodyBase64":"eA=="})");
  ASSERT_TRUE(longId.ok());
  EXPECT_EQ(longId->id, longText);
  // A body given as an array is refused, however long its contents.
  EXPECT_FALSE(decodeResponseFrame(R"({"id":"a","bodyBase64":[")" + longText + R"("]})").ok());
}

HeaderMap namesWithOneValue(size_t names, size_t valueSize = 0) {
  HeaderMap h;
  for (size_t i = 0; i < names; ++i) h["N" + std::to_string(i)] = {std::string(valueSize, 'v')};
  return h;
}

TEST(HttpFrames, HeaderLimits) {
  // 1 name of 1 byte plus values: 65,536 bytes in all is the largest accepted.
  HeaderMap atByteLimit{{"N", {std::string(65535, 'v')}}};
  HeaderMap overByteLimit{{"N", {std::string(65535, 'v'), "v"}}};
  // 200 + 56 = 256 values across two names is accepted, and one more under a third name is
  // refused, so the value limit covers the whole map.
  HeaderMap manyValues{{"A", std::vector<std::string>(200, "v")},
                       {"B", std::vector<std::string>(56, "v")}};
  HeaderMap tooManyValues = manyValues;
  tooManyValues["C"] = {"v"};
  // Names count toward the byte budget too: a 65,536-byte name with a 1-byte value makes 65,537. A
  // name with no values is refused here, although decoding accepts one.
  const struct {
    const char* name;
    HeaderMap headers;
    bool valid;
  } cases[] = {
      {"none", {}, true},
      {"128 names", namesWithOneValue(128), true},
      {"129 names", namesWithOneValue(129), false},
      {"256 values", manyValues, true},
      {"257 values", tooManyValues, false},
      {"65,536 bytes", atByteLimit, true},
      {"65,537 bytes", overByteLimit, false},
      {"long name counts", {{std::string(65536, 'n'), {"v"}}}, false},
      {"empty name", {{"", {"v"}}}, false},
      {"CR in name", {{"A\rB", {"v"}}}, false},
      {"LF in name", {{"A\nB", {"v"}}}, false},
      {"name without values", {{"A", {}}}, false},
      {"LF in value", {{"A", {"ok", "x\ny"}}}, false},
      {"CR in value", {{"A", {"x\r"}}}, false},
      {"empty value", {{"A", {""}}}, true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validHeaders(c.headers), c.valid) << c.name;
  }
}

TEST(HttpFrames, ResponseHeaderFields) {
  // validResponseHeaders requires token names and allows values of visible ASCII, space, tab and
  // bytes of 0x80 and above, whether or not they form UTF-8; other control bytes and DEL are
  // refused.
  const struct {
    const char* name;
    HeaderMap headers;
    bool valid;
  } cases[] = {
      {"token name", {{"X-Tok_1!#$%&'*+.^`|~", {"v"}}}, true},
      {"space in name", {{"X Y", {"v"}}}, false},
      {"colon in name", {{"X:Y", {"v"}}}, false},
      {"separator in name", {{"X/Y", {"v"}}}, false},
      {"quote in name", {{"X\"Y", {"v"}}}, false},
      {"NUL in name", {{std::string("X\0Y", 3), {"v"}}}, false},
      {"DEL in name", {{"X\x7fY", {"v"}}}, false},
      {"non-ASCII name", {{"caf\xc3\xa9", {"v"}}}, false},
      {"visible ASCII, space and tab", {{"A", {" !\"~\tx y", ""}}}, true},
      {"NUL in value", {{"A", {"ok", std::string("x\0y", 3)}}}, false},
      {"SOH in value", {{"A", {"x\x01y"}}}, false},
      {"US in value", {{"A", {"x\x1fy"}}}, false},
      {"DEL in value", {{"A", {"x\x7f"}}}, false},
      {"UTF-8 text", {{"A", {"caf\xc3\xa9 \xe2\x82\xac"}}}, true},
      {"bytes above ASCII outside UTF-8", {{"A", {"caf\xe9 x\xc3"}}}, true},
      {"limits still apply", namesWithOneValue(129), false},
      {"line break still refused", {{"A", {"x\ny"}}}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(validResponseHeaders(c.headers), c.valid) << c.name;
  }
  // The host's own header maps keep the looser rule.
  EXPECT_TRUE(validHeaders({{"X Y", {std::string("x\0y", 3)}}}));
}

TEST(HttpFrames, AllowedMethods) {
  // Exactly these seven, compared case-sensitively and with no trimming.
  for (const char* m : {"GET", "HEAD", "POST", "PUT", "PATCH", "DELETE", "OPTIONS"}) {
    EXPECT_TRUE(allowedMethod(m)) << m;
  }
  for (const char* m : {"", "get", "Get", "CONNECT", "TRACE", "GET ", "PROPFIND"}) {
    EXPECT_FALSE(allowedMethod(m)) << m;
  }
}

TEST(HttpFrames, RequestTarget) {
  // Existing percent escapes, %2F among them, and sub-delimiters are kept; spaces and non-ASCII
  // bytes are escaped with upper-case hex; an empty path becomes / and a bare trailing ? is kept.
  const struct {
    const char* reference;
    std::string want;
  } cases[] = {
      {"/x?a=1", "/x?a=1"},
      {"?a=1", "/?a=1"},
      {"", "/"},
      {"/x?", "/x?"},
      {"/a%20b/c", "/a%20b/c"},
      {"/a%2Fb", "/a%2Fb"},
      {"/a b", "/a%20b"},
      {"/caf\xc3\xa9", "/caf%C3%A9"},
      {"/a:b@c;d=e", "/a:b@c;d=e"},
  };
  for (const auto& c : cases) {
    auto url = base::url::parseReference(c.reference);
    ASSERT_TRUE(url.ok()) << c.reference << ": " << url.error().text();
    EXPECT_EQ(requestTarget(*url), c.want) << c.reference;
  }
  // A record built without a written form is escaped from its decoded path.
  base::url::Url built;
  built.path = "//x y";
  EXPECT_EQ(requestTarget(built), "//x%20y");
}

TEST(HttpFrames, RequestIDs) {
  // Two fresh IDs differ, and each is 32 lower-case hex characters.
  auto a = newRequestId();
  auto b = newRequestId();
  ASSERT_TRUE(a.ok() && b.ok());
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->size(), 32u);
  EXPECT_EQ(a->find_first_not_of("0123456789abcdef"), std::string::npos) << *a;
}

TEST(HttpFrames, DataChannelBufferBudget) {
  // fits means buffered + size is at most limit: 1,000 + 1,047,576 = 1,048,576 fits and one byte
  // more does not; the UINT64_MAX rows show the sum is not allowed to wrap, and a buffer already
  // over the limit fails even for size 0.
  const struct {
    uint64_t buffered, limit, size;
    bool fits;
  } cases[] = {
      {0, 1048576, 1048576, true},     {0, 1048576, 1048577, false},
      {1000, 1048576, 1047576, true},  {1000, 1048576, 1047577, false},
      {1048576, 1048576, 0, true},     {1048577, 1048576, 0, false},
      {UINT64_MAX, 1048576, 1, false}, {1, 65536, UINT64_MAX, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fitsDataChannelBuffer(c.buffered, c.limit, c.size), c.fits)
        << c.buffered << " + " << c.size << " within " << c.limit;
  }
}

}  // namespace
}  // namespace p2pcore

#include "cmd/quillop-connectivity-sidecar/answer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace {

using base::json::Value;

constexpr size_t kPieceInput = sidecar::kBodyPieceBytes / 4 * 3;

std::string bytes(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>((i * 7 + i / 251) & 0xff);
  return s;
}

Value doc(std::string headerValue) {
  Value headers = Value::object({});
  headers.set("X-Long", Value::string(std::move(headerValue)));
  Value d = Value::object({{"type", "response"}, {"status", 200}});
  d.set("headers", std::move(headers));
  return d;
}

// Whatever the body's length, the line is the one the whole tree would give, earlier text in
// the buffer goes out first, and a long body goes out in whole pieces that join exactly.
TEST(WriteAnswer, BodyInPiecesJoinsToTheWholeLine) {
  struct Case {
    size_t body;
    size_t header;
  };
  const std::vector<Case> cases = {
      {0, 3},
      {1, 3},
      {2, 3},
      {kPieceInput - 1, 3},
      {kPieceInput, 3},
      {kPieceInput + 1, 3},
      {3 * kPieceInput + 2, 3},
      // A long header value is written with the rest, not passed through.
      {kPieceInput + 5, 100'000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    const std::string body = bytes(c.body);
    Value whole = doc(std::string(c.header, 'h'));
    whole.set("body_base64", Value::string(base::base64::encode(body)));

    std::string buffer = "held\n";
    std::string line;
    std::vector<size_t> pieces;
    sidecar::writeAnswer(sidecar::Answer(doc(std::string(c.header, 'h')), body), buffer,
                         [&](std::string_view piece) {
                           line += piece;
                           pieces.push_back(piece.size());
                         });
    line += buffer;
    EXPECT_EQ(line, "held\n" + base::json::write(whole));

    const size_t wholePieces = c.body > kPieceInput ? (c.body - 1) / kPieceInput : 0;
    ASSERT_EQ(pieces.size(), wholePieces == 0 ? 0 : wholePieces + 1);
    for (size_t i = 1; i < pieces.size(); ++i) {
      EXPECT_EQ(pieces[i], sidecar::kBodyPieceBytes);
    }
  }
}

TEST(WriteAnswer, WithoutBodyIsTheTree) {
  const Value d = doc("v");
  EXPECT_EQ(sidecar::answerText(sidecar::Answer(d)), base::json::write(d));
}

}  // namespace

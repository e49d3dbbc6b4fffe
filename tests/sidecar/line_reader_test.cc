/*
 * LineReader pulls bytes from an InputSource into a buffer that starts at an initial size and may
 * grow up to a maximum. Each call to next returns one line without its line feed or a single
 * carriage return before it. Reading ends with errEndOfInput, errLineTooLong or the source's own
 * error, and every later call returns the same end. ScriptedInput replays fixed text in chunks of
 * a chosen size, so each case is checked against different ways the bytes can split across reads.
 */
#include "cmd/quillop-connectivity-sidecar/line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sidecar::InputSource;
using sidecar::LineReader;

// Hands out `data` at most `chunk` bytes per read, then the end of input (or `failure`).
class ScriptedInput final : public InputSource {
 public:
  // An empty failure means the data ends cleanly.
  ScriptedInput(std::string data, size_t chunk, base::Error failure = {})
      : data_(std::move(data)), chunk_(chunk), failure_(std::move(failure)) {}

  // Copies the least of the caller's room, the chunk size and what remains. Once all data is
  // handed out, it returns the failure if one was given, otherwise zero bytes.
  base::Result<size_t> read(char* buffer, size_t size) override {
    if (pos_ == data_.size()) {
      if (failure_) return failure_;
      return size_t{0};
    }
    const size_t n = std::min({size, chunk_, data_.size() - pos_});
    std::memcpy(buffer, data_.data() + pos_, n);
    pos_ += n;
    return n;
  }

 private:
  std::string data_;
  size_t chunk_;
  base::Error failure_;
  size_t pos_ = 0;
};

enum class End { kInput, kTooLong };

// initial and max are the starting and largest buffer sizes given to the reader.
struct Case {
  std::string name;
  std::string input;
  size_t initial;
  size_t max;
  std::vector<std::string> lines;
  End end;
};

// A terminated line fits when its bytes, carriage return included, plus the line feed fit in max.
// With max 8, 1234567\n uses 8 bytes and passes, while 12345678\n needs 9 and fails. An
// unterminated last line needs one spare byte, since a full buffer with no line feed cannot be
// told apart from a longer line.
std::vector<Case> cases() {
  const std::string forty(40, 'x');
  return {
      {"plain", "a\nbb\n", 4, 64, {"a", "bb"}, End::kInput},
      {"crlf", "a\r\nbb\r\n", 4, 64, {"a", "bb"}, End::kInput},
      {"only one carriage return is dropped", "a\r\r\n", 4, 64, {"a\r"}, End::kInput},
      {"carriage return inside a line stays", "a\rb\n", 4, 64, {"a\rb"}, End::kInput},
      {"empty lines", "\n\r\n\n", 4, 64, {"", "", ""}, End::kInput},
      {"last line without line feed", "a\nlast", 4, 64, {"a", "last"}, End::kInput},
      {"no input", "", 4, 64, {}, End::kInput},
      {"line feed plus line fill the largest buffer", "1234567\n", 2, 8, {"1234567"}, End::kInput},
      {"carriage return counts too", "123456\r\n", 2, 8, {"123456"}, End::kInput},
      {"one byte over the largest buffer", "12345678\nnext\n", 2, 8, {}, End::kTooLong},
      {"crlf one byte over", "1234567\r\n", 2, 8, {}, End::kTooLong},
      {"unterminated last line with room for a line feed",
       "ab\n1234567",
       2,
       8,
       {"ab", "1234567"},
       End::kInput},
      // Without room for a line feed the reader cannot tell it is the last line.
      {"unterminated last line filling the buffer", "ab\n12345678", 2, 8, {"ab"}, End::kTooLong},
      {"unterminated last line over the buffer", "123456789", 2, 8, {}, End::kTooLong},
      {"lines before a long one are delivered",
       "a\nb\n123456789\n",
       4,
       8,
       {"a", "b"},
       End::kTooLong},
      {"growth keeps the partial line",
       "ab\n" + forty + "\ncd\n",
       2,
       64,
       {"ab", forty, "cd"},
       End::kInput},
      {"largest buffer need not be a power of two", forty + "\n", 3, 41, {forty}, End::kInput},
  };
}

TEST(LineReader, SplitsLinesWithinTheBufferLimitForEveryReadSize) {
  for (const Case& c : cases()) {
    // One byte, three bytes and the whole input at once cover splits inside a line, splits across
    // a CRLF pair and no split at all.
    for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
      ScriptedInput input(c.input, chunk);
      LineReader reader(input, c.initial, c.max);
      std::vector<std::string> got;
      base::Error end;
      for (;;) {
        auto line = reader.next();
        if (!line) {
          end = line.error();
          break;
        }
        got.emplace_back(*line);
      }
      EXPECT_EQ(got, c.lines) << c.name << " chunk " << chunk;
      const auto& want =
          c.end == End::kInput ? sidecar::errEndOfInput() : sidecar::errLineTooLong();
      EXPECT_TRUE(end.is(want)) << c.name << " chunk " << chunk << ": " << end.text();
      // Every later call fails the same way.
      auto again = reader.next();
      ASSERT_FALSE(again.ok()) << c.name;
      EXPECT_TRUE(again.error().is(want)) << c.name;
    }
  }
}

// A long line grows the buffer for as long as it is needed; the line after it, already read
// or still to come, finds the buffer back at its first size.
TEST(LineReader, BufferShrinksBackAfterALongLine) {
  // With initial 8 and max 64, the reported capacity is 8 for ab. It is 64 while the 41-byte line
  // (forty x plus a line feed) is held, and back to 8 for cd.
  const std::string forty(40, 'x');
  for (size_t chunk : {size_t{1}, size_t{3}, size_t{1} << 20}) {
    ScriptedInput input("ab\n" + forty + "\ncd\n", chunk);
    LineReader reader(input, 8, 64);
    std::vector<std::string> got;
    std::vector<size_t> capacities;
    for (auto line = reader.next(); line.ok(); line = reader.next()) {
      got.emplace_back(*line);
      capacities.push_back(reader.capacity());
    }
    EXPECT_EQ(got, (std::vector<std::string>{"ab", forty, "cd"})) << chunk;
    EXPECT_EQ(capacities, (std::vector<size_t>{8, 64, 8})) << chunk;
  }
}

// The unterminated text after a\n never comes back as a line. Once the source fails, its error
// replaces end of input and repeats on later calls.
TEST(LineReader, ReadFailureEndsReadingAfterTheCompleteLines) {
  const base::Error broken = base::Error::make("broken");
  ScriptedInput input("a\npartial", 2, broken);
  LineReader reader(input, 4, 64);
  auto first = reader.next();
  ASSERT_TRUE(first.ok());
  EXPECT_EQ(*first, "a");
  for (int i = 0; i < 2; ++i) {
    auto next = reader.next();
    ASSERT_FALSE(next.ok());
    EXPECT_TRUE(next.error().is(broken));
  }
}

}  // namespace

/*
 * Checks how `runLoop` groups its answers into writes. `ScriptedInput` hands the loop fixed chunks
 * of input and, at each read, records how many writes the output callback had received by then.
 * From that record the test can tell whether held answers were flushed before the loop asked for
 * more input. `idsPerWrite` pulls the request IDs out of each write, so both the grouping and the
 * order of answers can be compared. The second test feeds 3000 lines in 32 KiB chunks and checks
 * the order, the number of writes and a cap on the size of each write.
 */
#include "cmd/quillop-connectivity-sidecar/process_loop.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

using sidecar::Server;

// The request ID is the only part that varies, and `idsPerWrite` reads it back out of the answer.
std::string closeLine(const std::string& id) {
  return R"({"protocol_version":1,"type":"close","operation":"close","request_id":")" + id +
         R"(","session_id":"absent"})" + "\n";
}

// A request operation: the fourth case shows that answers held back are flushed before it runs.
std::string requestLine(const std::string& id) {
  return R"({"protocol_version":1,"type":"request","operation":"request","request_id":")" + id +
         R"(","session_id":"absent","request":{"relative_path":"/"}})" + "\n";
}

// Hands out the reads in `reads` one by one, noting how many writes each found done.
class ScriptedInput final : public sidecar::InputSource {
 public:
  // `writes` is kept by reference, so the vector the test's callback appends to must outlive this
  // object; each read sees its current size.
  ScriptedInput(std::vector<std::string> reads, const std::vector<std::string>& writes)
      : reads_(std::move(reads)), writes_(writes) {}

  // A read that does not fit the buffer is finished by the next call.
  base::Result<size_t> read(char* buffer, size_t size) override {
    // Recorded before the end-of-script check, so the final read that returns 0 is counted too;
    // this is why each expected `writesAtRead` has one more entry than `reads`.
    writesAtRead.push_back(writes_.size());
    if (next_ == reads_.size()) return size_t{0};
    const std::string& r = reads_[next_];
    // For example, a 100-byte read into a 64-byte buffer copies 64 bytes and leaves `offset_` at
    // 64; the next call copies the last 36 bytes and moves on to the next read.
    const size_t n = std::min(size, r.size() - offset_);
    std::memcpy(buffer, r.data() + offset_, n);
    offset_ += n;
    if (offset_ == r.size()) {
      ++next_;
      offset_ = 0;
    }
    return n;
  }

  std::vector<size_t> writesAtRead;

 private:
  std::vector<std::string> reads_;
  size_t next_ = 0;
  size_t offset_ = 0;
  const std::vector<std::string>& writes_;
};

// The request IDs of the answer lines in each write, in order.
std::vector<std::vector<std::string>> idsPerWrite(const std::vector<std::string>& writes) {
  std::vector<std::vector<std::string>> out;
  for (const std::string& w : writes) {
    std::vector<std::string> ids;
    for (size_t at = w.find("\"request_id\":\""); at != std::string::npos;
         at = w.find("\"request_id\":\"", at + 1)) {
      // 14 is the length of the pattern searched for, so `start` is the first character of the ID
      // value.
      const size_t start = at + 14;
      ids.push_back(w.substr(start, w.find('"', start) - start));
    }
    // Every write, batched or not, must end with a line feed.
    EXPECT_TRUE(!w.empty() && w.back() == '\n') << w;
    out.push_back(ids);
  }
  return out;
}

TEST(ProcessLoop, AnswersAreBatchedOnlyWhileMoreLinesAreAlreadyRead) {
  using Ids = std::vector<std::vector<std::string>>;
  const struct {
    const char* name;
    std::vector<std::string> reads;
    Ids writes;
    // Case two reassembles `closeLine("b")`: its first 19 characters end the first read, and
    // `substr(19)` is the rest of the line.
    std::vector<size_t> writesAtRead;  // writes done when each read began
  } cases[] = {
      {"lines read together are answered together",
       {closeLine("a") + closeLine("b") + closeLine("c")},
       {{"a", "b", "c"}},
       {0, 1}},
      {"an answer is written before the loop waits for the rest of a line",
       {closeLine("a") + "{\"protocol_version\"", closeLine("b").substr(19)},
       {{"a"}, {"b"}},
       {0, 1, 2}},
      {"one line per read, one write per answer",
       {closeLine("a"), closeLine("b")},
       {{"a"}, {"b"}},
       {0, 1, 2}},
      {"answers held back are written before an operation that may wait",
       {closeLine("a") + closeLine("b") + requestLine("r") + closeLine("c")},
       {{"a", "b"}, {"r", "c"}},
       {0, 2}},
      {"a last line without a line feed",
       {closeLine("a") + closeLine("b").substr(0, closeLine("b").size() - 1)},
       {{"a"}, {"b"}},
       {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a fresh `Server`, so no session or queued answer carries over between cases.
    Server srv(base::Context::background(), std::chrono::seconds(8));
    std::vector<std::string> writes;
    ScriptedInput input(c.reads, writes);
    sidecar::runLoop(srv, input, [&](std::string_view w) {
      writes.emplace_back(w);
      return true;
    });
    EXPECT_EQ(idsPerWrite(writes), c.writes);
    EXPECT_EQ(input.writesAtRead, c.writesAtRead);
  }
}

TEST(ProcessLoop, ManyQueuedAnswersAreWrittenInBoundedBatches) {
  std::string text;
  // Each line is small, so 3000 of them span many 32 KiB chunks, and chunk edges fall inside
  // lines.
  for (int i = 0; i < 3000; ++i) text += closeLine(std::to_string(i));
  std::vector<std::string> reads;
  for (size_t off = 0; off < text.size(); off += 32 * 1024)
    reads.push_back(text.substr(off, 32 * 1024));
  Server srv(base::Context::background(), std::chrono::seconds(8));
  std::vector<std::string> writes;
  ScriptedInput input(reads, writes);
  sidecar::runLoop(srv, input, [&](std::string_view w) {
    writes.emplace_back(w);
    return true;
  });
  size_t answered = 0;
  int expected = 0;
  for (const auto& ids : idsPerWrite(writes)) {
    for (const auto& id : ids) EXPECT_EQ(id, std::to_string(expected++));
    answered += ids.size();
  }
  EXPECT_EQ(answered, 3000u);
  // Fewer than 300 writes means that, on average, more than ten answers share a write.
  EXPECT_LT(writes.size(), 3000u / 10);
  // No batch may exceed 96 KiB, however many answers are queued.
  for (const auto& w : writes) EXPECT_LE(w.size(), 96u * 1024);
}

}  // namespace

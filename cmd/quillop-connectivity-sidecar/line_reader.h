// Splits an input stream into lines without copying them.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

#include "base/result.h"

namespace sidecar {

// A stream of input bytes.
class InputSource {
 public:
  virtual ~InputSource() = default;
  // Blocks until bytes are available; returns how many were read, 0 at the end of input.
  virtual base::Result<size_t> read(char* buffer, size_t size) = 0;
};

// Sentinels; compare with Error::is().
const base::Error& errEndOfInput();
const base::Error& errLineTooLong();

// A line ends at a line feed, and one carriage return right before it is dropped; a last
// line without a line feed is delivered when input ends. The buffer starts small and
// doubles for long lines up to `maxBuffer` bytes, which must hold the line with its line
// feed (and carriage return); a longer line fails with errLineTooLong(). Once a long line
// has been taken, the buffer goes back to its first size. After any failure every later
// call fails the same way.
class LineReader {
 public:
  static constexpr size_t kDefaultInitialBuffer = 64 * 1024;
  static constexpr size_t kDefaultMaxBuffer = 24 * 1024 * 1024 + 1;

  explicit LineReader(InputSource& source, size_t initialBuffer = kDefaultInitialBuffer,
                      size_t maxBuffer = kDefaultMaxBuffer);

  // The next line; it stays valid until the next call.
  base::Result<std::string_view> next();
  // True when next() would return a line without reading from the source.
  bool lineReady() const;
  // Bytes the buffer holds room for now.
  size_t capacity() const { return capacity_; }

 private:
  InputSource& source_;
  std::unique_ptr<char[]> buffer_;
  size_t capacity_;
  size_t initialBuffer_;
  size_t maxBuffer_;
  size_t start_ = 0;    // first byte of the current line
  size_t scanned_ = 0;  // [start_, scanned_) holds no line feed
  size_t end_ = 0;      // end of the bytes read
  bool ended_ = false;  // the source reported the end of input
  base::Error failure_;
};

}  // namespace sidecar

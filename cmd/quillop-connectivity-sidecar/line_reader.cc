/*
 * LineReader keeps read bytes in one buffer as [start_, end_), with scanned_ marking how far a
 * line feed has been searched, so next() returns views without copying. When no line is complete,
 * it compacts the partial line, doubles the buffer up to maxBuffer_ and reads again. End of input,
 * an overlong line and a source error are kept in failure_ and returned by every later call.
 */
#include "cmd/quillop-connectivity-sidecar/line_reader.h"

#include <algorithm>
#include <cstring>

namespace sidecar {

const base::Error& errEndOfInput() {
  static const base::Error kErr = base::Error::make("end of input");
  return kErr;
}

const base::Error& errLineTooLong() {
  static const base::Error kErr = base::Error::make("line too long");
  return kErr;
}

// An initial size above the maximum is clamped to it, and that clamped size is what the buffer
// later shrinks back to.
LineReader::LineReader(InputSource& source, size_t initialBuffer, size_t maxBuffer)
    : source_(source),
      buffer_(std::make_unique_for_overwrite<char[]>(std::min(initialBuffer, maxBuffer))),
      capacity_(std::min(initialBuffer, maxBuffer)),
      initialBuffer_(capacity_),
      maxBuffer_(maxBuffer) {}

bool LineReader::lineReady() const {
  if (failure_) return false;
  if (ended_) return start_ < end_;
  return scanned_ < end_ && std::memchr(buffer_.get() + scanned_, '\n', end_ - scanned_) != nullptr;
}

base::Result<std::string_view> LineReader::next() {
  if (failure_) return failure_;
  // The long line that grew the buffer has been taken: its room goes back rather than stay
  // with the process for good.
  if (capacity_ > initialBuffer_ && end_ - start_ <= initialBuffer_ / 2) {
    auto smaller = std::make_unique_for_overwrite<char[]>(initialBuffer_);
    std::memcpy(smaller.get(), buffer_.get() + start_, end_ - start_);
    end_ -= start_;
    scanned_ -= start_;
    start_ = 0;
    buffer_ = std::move(smaller);
    capacity_ = initialBuffer_;
  }
  for (;;) {
    if (scanned_ < end_) {
      char* base = buffer_.get();
      if (auto* lf = static_cast<char*>(std::memchr(base + scanned_, '\n', end_ - scanned_))) {
        std::string_view line(base + start_, static_cast<size_t>(lf - base) - start_);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        start_ = scanned_ = static_cast<size_t>(lf - base) + 1;
        return line;
      }
      scanned_ = end_;
    }
    if (ended_) {
      // Leftover bytes form a last line once; the following call, with nothing left, gets
      // errEndOfInput.
      if (start_ == end_) {
        failure_ = errEndOfInput();
        return failure_;
      }
      std::string_view line(buffer_.get() + start_, end_ - start_);
      start_ = scanned_ = end_;
      return line;
    }
    // Make room: first by moving the partial line to the front, then by growing.
    if (start_ > 0 && (end_ == capacity_ || start_ > capacity_ / 2)) {
      std::memmove(buffer_.get(), buffer_.get() + start_, end_ - start_);
      end_ -= start_;
      scanned_ -= start_;
      start_ = 0;
    }
    if (end_ == capacity_) {
      if (capacity_ >= maxBuffer_) {
        failure_ = errLineTooLong();
        return failure_;
      }
      // Doubling is capped at maxBuffer_, so with the defaults 16 MiB grows to 24 MiB + 1, and a
      // buffer full at that size fails.
      const size_t grown = std::min(capacity_ * 2, maxBuffer_);
      auto bigger = std::make_unique_for_overwrite<char[]>(grown);
      std::memcpy(bigger.get(), buffer_.get(), end_);
      buffer_ = std::move(bigger);
      capacity_ = grown;
    }
    auto count = source_.read(buffer_.get() + end_, capacity_ - end_);
    if (!count) {
      failure_ = count.error();
      return failure_;
    }
    if (*count == 0) {
      ended_ = true;
    } else {
      end_ += *count;
    }
  }
}

}  // namespace sidecar

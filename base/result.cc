/*
 * Supplies the two built-in error nodes behind Error::make and Error::wrap, and walks their cause
 * chains for cause() and is().
 */
#include "base/result.h"

namespace base {
namespace {

class TextError final : public ErrorInfo {
 public:
  explicit TextError(std::string text) : text_(std::move(text)) {}
  std::string text() const override { return text_; }

 private:
  std::string text_;
};

class WrappedError final : public ErrorInfo {
 public:
  WrappedError(std::string text, Error cause) : text_(std::move(text)), cause_(std::move(cause)) {}
  // An empty cause adds nothing, so wrap("open", Error()) reads just "open" and reports no cause.
  std::string text() const override { return cause_ ? text_ + ": " + cause_.text() : text_; }
  const Error* cause() const override { return cause_ ? &cause_ : nullptr; }

 private:
  std::string text_;
  Error cause_;
};

}  // namespace

Error Error::make(std::string text) {
  return Error(std::make_shared<TextError>(std::move(text)));
}

Error Error::wrap(std::string text, Error cause) {
  return Error(std::make_shared<WrappedError>(std::move(text), std::move(cause)));
}

Error Error::cause() const {
  if (!info_) return Error();
  const Error* c = info_->cause();
  return c ? *c : Error();
}

bool Error::is(const Error& target) const {
  if (!target) return !info_;
  // Compares node pointers, not text: wrap("read", eof).is(eof) holds, but a fresh make with eof's
  // text does not match eof.
  for (const Error* e = this; e != nullptr && e->info_; e = e->info_->cause()) {
    if (e->info_ == target.info_) return true;
  }
  return false;
}

}  // namespace base

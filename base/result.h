// Errors are values: every fallible operation returns base::Error (no value) or
// base::Result<T>. An Error is a cheap, immutable, shareable chain of causes.
#pragma once

#include <cassert>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace base {

class Error;

// The node type behind an Error. Modules derive from it to carry structured data
// (codes, causes) and find it again with Error::as<T>().
class ErrorInfo {
 public:
  virtual ~ErrorInfo() = default;
  // Full text, including the text of wrapped causes where the type shows them.
  virtual std::string text() const = 0;
  // The wrapped cause, or nullptr.
  virtual const Error* cause() const { return nullptr; }
};

class [[nodiscard]] Error {
 public:
  Error() = default;  // no error
  explicit Error(std::shared_ptr<const ErrorInfo> info) : info_(std::move(info)) {}

  // A plain error whose text is exactly `text`.
  static Error make(std::string text);
  // "text: <cause text>", with `cause` reachable through cause(), is() and as().
  static Error wrap(std::string text, Error cause);

  explicit operator bool() const { return info_ != nullptr; }
  bool ok() const { return info_ == nullptr; }
  std::string text() const { return info_ ? info_->text() : std::string(); }
  const ErrorInfo* info() const { return info_.get(); }
  // The wrapped cause, or an empty Error.
  Error cause() const;

  // True when `target` (compared by identity) is this error or any cause in its chain.
  bool is(const Error& target) const;

  // The first node of the chain whose dynamic type is T, or nullptr.
  template <class T>
  const T* as() const {
    for (const Error* e = this; e != nullptr && e->info_; e = e->info_->cause()) {
      if (auto* hit = dynamic_cast<const T*>(e->info_.get())) return hit;
    }
    return nullptr;
  }

  // Identity, not text: sentinels are shared instances.
  friend bool operator==(const Error& a, const Error& b) { return a.info_ == b.info_; }

 private:
  std::shared_ptr<const ErrorInfo> info_;
};

template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::in_place_index<0>, std::move(value)) {}  // NOLINT: implicit by design
  Result(Error error) : v_(std::in_place_index<1>, std::move(error)) {  // NOLINT
    assert(std::get<1>(v_) && "Result built from an empty Error");
  }

  bool ok() const { return v_.index() == 0; }
  explicit operator bool() const { return ok(); }

  T& value() & { return std::get<0>(v_); }
  const T& value() const& { return std::get<0>(v_); }
  T&& value() && { return std::get<0>(std::move(v_)); }
  T* operator->() { return &value(); }
  const T* operator->() const { return &value(); }
  T& operator*() & { return value(); }
  const T& operator*() const& { return value(); }

  // The error; empty when ok().
  Error error() const { return ok() ? Error() : std::get<1>(v_); }

 private:
  std::variant<T, Error> v_;
};

}  // namespace base

// Runs a function on every way out of a scope, a throw's included: flags and slots that
// must not stay taken when a handler fails half-way.
#pragma once

#include <utility>

namespace base {

template <class F>
class ScopeExit {
 public:
  explicit ScopeExit(F fn) : fn_(std::move(fn)) {}
  ~ScopeExit() { fn_(); }
  ScopeExit(const ScopeExit&) = delete;
  ScopeExit& operator=(const ScopeExit&) = delete;

 private:
  F fn_;
};

}  // namespace base

// Records: a type is a JSON record when it has a member
//   void fields(base::json::Fields& f)         (or a const one, or a template over F)
// that calls f("key", member) for each member in declaration order. The same function
// serves reading (members are bound by key) and writing (members are written in order).
//
// Member types: std::string, integers (range-checked), bool, std::vector<X>,
// std::map<std::string, X>, std::optional<X>, nested records and Value.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/json_value.h"

namespace base::json {

class Fields;

namespace detail {

template <class T>
concept Record = requires(T& t, Fields& f) {
  t.fields(f);
};

template <class T>
inline constexpr bool kIsVector = false;
template <class X, class A>
inline constexpr bool kIsVector<std::vector<X, A>> = true;

template <class T>
inline constexpr bool kIsMap = false;
template <class X, class A>
inline constexpr bool kIsMap<std::map<std::string, X, std::less<std::string>, A>> = true;

template <class T>
inline constexpr bool kIsOptional = false;
template <class X>
inline constexpr bool kIsOptional<std::optional<X>> = true;

template <class T>
inline constexpr bool kIsInteger =
    std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>;

// A reader for one member of a record being read.
using ReadFn = Error (*)(const Value& v, bool steal, void* member);
struct Binding {
  std::string_view key;
  void* member;
  ReadFn read;
};

template <class T>
Error readErased(const Value& v, bool steal, void* member);
template <class T>
void writeMember(std::string& out, bool& first, std::string_view key, const T& member);

}  // namespace detail

// The visitor handed to a record's fields(): it either collects bindings for reading or
// writes members.
class Fields {
 public:
  template <class X>
  void operator()(std::string_view key, X& member) {
    using M = std::remove_const_t<X>;
    if (out_ != nullptr) {
      detail::writeMember<M>(*out_, first_, key, member);
    } else {
      bindings_->push_back({key, const_cast<M*>(&member), &detail::readErased<M>});
    }
  }

  explicit Fields(std::vector<detail::Binding>& bindings) : bindings_(&bindings) {}
  explicit Fields(std::string& out) : out_(&out) {}

 private:
  std::vector<detail::Binding>* bindings_ = nullptr;
  std::string* out_ = nullptr;
  bool first_ = true;
};

namespace detail {

// Calls fields() on a record that is only read from; a non-const fields() is allowed since
// the writer never changes a member.
template <Record T>
void visitConst(const T& record, Fields& f) {
  if constexpr (requires(const T& t) { t.fields(f); }) {
    record.fields(f);
  } else {
    const_cast<T&>(record).fields(f);
  }
}

}  // namespace detail

}  // namespace base::json

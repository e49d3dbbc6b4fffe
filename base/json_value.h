// A JSON document tree. Numbers keep their exact source text, strings hold decoded UTF-8,
// objects keep their members in source order with duplicates. Copying, comparing and
// destroying never recurse, so trees as deep as the parser allows are safe on any stack.
#pragma once

#include <concepts>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "base/result.h"

namespace base::json {

enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

class Value {
 public:
  struct Member;
  using Array = std::vector<Value>;
  using Object = std::vector<Member>;

  // Implicit conversions, so that object literals read naturally. The bodies follow the
  // definition of Member, which the variant needs complete.
  Value() noexcept;                // null
  Value(std::nullptr_t) noexcept;  // NOLINT
  Value(bool b);                   // NOLINT
  template <class I>
  requires(std::is_integral_v<I> && !std::is_same_v<I, bool> && !std::is_same_v<I, char>)
      Value(I i);             // NOLINT
  Value(const char* s);       // NOLINT
  Value(std::string_view s);  // NOLINT
  Value(std::string s);       // NOLINT

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  static Value null();
  static Value boolean(bool b);
  static Value integer(int64_t i);
  // A number from its JSON text; fails unless `text` is one JSON number.
  static Result<Value> number(std::string_view text);
  static Value string(std::string s);
  static Value array(Array items = {});
  // Copies the listed members; move long strings in with set() instead.
  static Value object(std::initializer_list<Member> members);
  static Value object(Object members);

  Kind kind() const { return kind_; }
  bool isNull() const { return kind_ == Kind::kNull; }
  bool isBool() const { return kind_ == Kind::kBool; }
  bool isNumber() const { return kind_ == Kind::kNumber; }
  bool isString() const { return kind_ == Kind::kString; }
  bool isArray() const { return kind_ == Kind::kArray; }
  bool isObject() const { return kind_ == Kind::kObject; }

  // false unless a Bool.
  bool asBool() const;
  // The value when this is a number without fraction or exponent within signed 64 bits
  // ("-0" is 0); nullopt otherwise.
  std::optional<int64_t> asInt64() const;
  // Decoded text of a String; empty for every other kind.
  const std::string& asString() const;
  // Source text of a Number ("1e3", "-0"); empty for every other kind.
  const std::string& numberText() const;

  // Elements of an Array; empty for every other kind. The mutable form turns a Null into an
  // empty Array first.
  const Array& items() const;
  Array& items();
  // Members of an Object in source order; empty for every other kind. The mutable form turns
  // a Null into an empty Object first.
  const Object& members() const;
  Object& members();

  // The value of the last member whose key equals `key` exactly, or nullptr (also when this
  // is not an Object).
  const Value* find(std::string_view key) const;
  // Sets `key` to `value`: replaces the first member with that exact key and drops later
  // duplicates, or appends a member. A value that is not an Object becomes an empty Object
  // first.
  Value& set(std::string key, Value value);
  // Appends to an Array; a value that is not an Array becomes an empty Array first.
  Value& push(Value value);

  // Structural equality; numbers compare by source text, members by order.
  friend bool operator==(const Value& a, const Value& b);

 private:
  template <class I>
  static Value fromInteger(I i);
  static Value numberFromValidText(std::string text);
  void releaseChildren();

  Kind kind_ = Kind::kNull;
  // Number and String both keep their text in the std::string alternative.
  std::variant<std::monostate, bool, std::string, Array, Object> data_;
};

struct Value::Member {
  std::string key;
  Value value;
  friend bool operator==(const Member& a, const Member& b) = default;
};

namespace detail {
std::string integerText(int64_t i);
std::string integerText(uint64_t i);
}  // namespace detail

inline Value::Value() noexcept {}
inline Value::Value(std::nullptr_t) noexcept {}
inline Value::Value(bool b) : kind_(Kind::kBool), data_(b) {}
template <class I>
requires(std::is_integral_v<I> && !std::is_same_v<I, bool> &&
         !std::is_same_v<I, char>) Value::Value(I i)
    : Value(fromInteger(i)) {}
inline Value::Value(const char* s) : Value(std::string(s)) {}
inline Value::Value(std::string_view s) : Value(std::string(s)) {}
inline Value::Value(std::string s) : kind_(Kind::kString), data_(std::move(s)) {}

inline Value Value::null() {
  return Value();
}
inline Value Value::boolean(bool b) {
  return Value(b);
}
inline Value Value::integer(int64_t i) {
  return fromInteger(i);
}
inline Value Value::string(std::string s) {
  return Value(std::move(s));
}
inline bool Value::asBool() const {
  return kind_ == Kind::kBool && std::get<bool>(data_);
}

template <class I>
Value Value::fromInteger(I i) {
  if constexpr (std::is_signed_v<I>) {
    return numberFromValidText(detail::integerText(static_cast<int64_t>(i)));
  } else {
    return numberFromValidText(detail::integerText(static_cast<uint64_t>(i)));
  }
}

}  // namespace base::json

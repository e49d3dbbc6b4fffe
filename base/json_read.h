// Reading JSON into typed records.
//
// Rules: object keys match a record's keys without regard to case (utf8::equalFold), an
// exact match preferred; keys that match nothing are ignored. A repeated key is read over
// the earlier one: strings, numbers, bools, arrays and Values replace it, objects (records,
// maps, optional records) merge into it with later members winning; a map entry itself is
// replaced. `null` leaves strings, numbers, bools and records unchanged and empties vectors,
// maps and optionals (and a Value becomes null). A value of the wrong kind fails the whole
// reading; integers must be plain integers within the member type's range ("-0" is 0).
//
// Binding recurses once per level of record nesting, which the record types bound; a record
// type that contains itself (through a vector, map or optional) would let input depth reach
// the stack, so keep record types non-recursive and use a Value member for open-ended trees.
#pragma once

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json_fields.h"
#include "base/json_parse.h"
#include "base/json_value.h"

namespace base::json {

namespace detail {

Error readString(const Value& v, bool steal, std::string& out);
Error readBool(const Value& v, bool& out);
Error readSigned(const Value& v, int64_t min, int64_t max, int64_t& out);
Error readUnsigned(const Value& v, uint64_t max, uint64_t& out);
Error wrongKind(const Value& v, const char* expected);
// The binding for `key`: the first exact match, else the first match without case.
const Binding* matchKey(const std::vector<Binding>& bindings, std::string_view key);
Error inField(std::string_view key, const Error& inner);

template <class T>
Error readInto(const Value& v, bool steal, T& out) {
  if constexpr (std::is_same_v<T, Value>) {
    if (steal) {
      out = std::move(const_cast<Value&>(v));
    } else {
      out = v;
    }
    return {};
  } else if constexpr (std::is_same_v<T, std::string>) {
    return readString(v, steal, out);
  } else if constexpr (std::is_same_v<T, bool>) {
    return readBool(v, out);
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      int64_t x = 0;
      Error e = readSigned(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max(), x);
      if (!e && !v.isNull()) out = static_cast<T>(x);
      return e;
    } else {
      uint64_t x = 0;
      Error e = readUnsigned(v, std::numeric_limits<T>::max(), x);
      if (!e && !v.isNull()) out = static_cast<T>(x);
      return e;
    }
  } else if constexpr (kIsVector<T>) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    if (!v.isArray()) return wrongKind(v, "array");
    out.clear();
    out.reserve(v.items().size());
    for (const Value& item : v.items()) {
      typename T::value_type x{};
      if (Error e = readInto(item, steal, x)) return e;
      out.push_back(std::move(x));
    }
    return {};
  } else if constexpr (kIsMap<T>) {
    if (v.isNull()) {
      out.clear();
      return {};
    }
    if (!v.isObject()) return wrongKind(v, "object");
    for (const Value::Member& m : v.members()) {
      typename T::mapped_type x{};
      if (Error e = readInto(m.value, steal, x)) return e;
      if (steal) {
        out.insert_or_assign(std::move(const_cast<std::string&>(m.key)), std::move(x));
      } else {
        out.insert_or_assign(m.key, std::move(x));
      }
    }
    return {};
  } else if constexpr (kIsOptional<T>) {
    if (v.isNull()) {
      out.reset();
      return {};
    }
    if (!out.has_value()) out.emplace();
    return readInto(v, steal, *out);
  } else if constexpr (Record<T>) {
    if (v.isNull()) return {};
    if (!v.isObject()) return wrongKind(v, "object");
    std::vector<Binding> bindings;
    Fields f(bindings);
    out.fields(f);
    for (const Value::Member& m : v.members()) {
      const Binding* b = matchKey(bindings, m.key);
      if (b == nullptr) continue;
      if (Error e = b->read(m.value, steal, b->member)) return inField(b->key, e);
    }
    return {};
  } else {
    static_assert(sizeof(T) == 0, "unsupported JSON member type");
    return {};
  }
}

template <class T>
Error readErased(const Value& v, bool steal, void* member) {
  return readInto(v, steal, *static_cast<T*>(member));
}

Error readFailed(const Error& inner);

}  // namespace detail

// Reads the DOM `v` into `out` by the rules above. The rvalue form moves strings out of `v`.
template <class T>
Error readValue(const Value& v, T& out) {
  if (Error e = detail::readInto(v, false, out)) return detail::readFailed(e);
  return {};
}
template <class T>
Error readValue(Value&& v, T& out) {
  if (Error e = detail::readInto(v, true, out)) return detail::readFailed(e);
  return {};
}

// Reads `text`, which must be exactly one JSON value, into `out`. For a record the value
// must be an object or null (null leaves `out` untouched).
template <class T>
Error read(std::string_view text, T& out) {
  Result<Value> v = parse(text);
  if (!v.ok()) return v.error();
  return readValue(std::move(*v), out);
}

}  // namespace base::json

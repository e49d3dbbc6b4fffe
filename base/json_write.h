// Writing JSON: compact, UTF-8. In strings '"' and '\\' take a backslash; \n \r \t \b \f
// their short escapes; other controls \u00xx (lower-case hex); '<', '>', '&' become \u003c,
// \u003e, \u0026 and U+2028, U+2029 become \u2028, \u2029; each byte that is not part of
// well-formed UTF-8 becomes \ufffd. Everything else is written as it is.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_fields.h"
#include "base/json_value.h"

namespace base::json {

// Appends `s` as one JSON string, quotes included.
void appendQuoted(std::string& out, std::string_view s);
// Appends `v` with the members of every object in ascending byte order of their keys
// (members with equal keys keep their order).
void appendValue(std::string& out, const Value& v);
std::string write(const Value& v);

// Writes `v` exactly as appendValue would, through `emit`: the text gathers at the end of
// `buffer`, except that a string of at least `passThrough` bytes that needs no escape (Base64,
// say) is not copied: `buffer` up to its opening quote, then the string where it lies, go to
// `emit`, and `buffer` is emptied. Whatever follows the last such string stays in `buffer`
// for the caller to write.
void writeValue(const Value& v, std::string& buffer, size_t passThrough,
                const std::function<void(std::string_view)>& emit);

// Appends a record as an object: members in declaration order, each left out when empty
// (empty string, 0, false, empty vector or map, absent optional, null Value). Nested
// records are always written; elements of vectors and maps are written whatever they hold.
template <class T>
void appendFields(std::string& out, const T& record);
template <class T>
std::string writeFields(const T& record) {
  std::string out;
  appendFields(out, record);
  return out;
}

namespace detail {

void appendInteger(std::string& out, int64_t i);
void appendUnsigned(std::string& out, uint64_t i);

template <class T>
bool isEmptyMember(const T& m) {
  if constexpr (std::is_same_v<T, Value>) {
    return m.isNull();
  } else if constexpr (std::is_same_v<T, std::string> || kIsVector<T> || kIsMap<T>) {
    return m.empty();
  } else if constexpr (std::is_same_v<T, bool>) {
    return !m;
  } else if constexpr (kIsInteger<T>) {
    return m == 0;
  } else if constexpr (kIsOptional<T>) {
    return !m.has_value();
  } else {
    return false;
  }
}

template <class T>
void appendElement(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, Value>) {
    appendValue(out, v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    appendQuoted(out, v);
  } else if constexpr (std::is_same_v<T, bool>) {
    out.append(v ? "true" : "false");
  } else if constexpr (kIsInteger<T>) {
    if constexpr (std::is_signed_v<T>) {
      appendInteger(out, v);
    } else {
      appendUnsigned(out, v);
    }
  } else if constexpr (kIsVector<T>) {
    out.push_back('[');
    bool first = true;
    for (const auto& x : v) {
      if (!first) out.push_back(',');
      first = false;
      appendElement(out, static_cast<const typename T::value_type&>(x));
    }
    out.push_back(']');
  } else if constexpr (kIsMap<T>) {
    // std::map<std::string, X> already iterates in ascending byte order.
    out.push_back('{');
    bool first = true;
    for (const auto& [k, x] : v) {
      if (!first) out.push_back(',');
      first = false;
      appendQuoted(out, k);
      out.push_back(':');
      appendElement(out, x);
    }
    out.push_back('}');
  } else if constexpr (kIsOptional<T>) {
    if (v.has_value()) {
      appendElement(out, *v);
    } else {
      out.append("null");
    }
  } else if constexpr (Record<T>) {
    appendFields(out, v);
  } else {
    static_assert(sizeof(T) == 0, "unsupported JSON member type");
  }
}

template <class T>
void writeMember(std::string& out, bool& first, std::string_view key, const T& member) {
  if (isEmptyMember(member)) return;
  if (!first) out.push_back(',');
  first = false;
  appendQuoted(out, key);
  out.push_back(':');
  appendElement(out, member);
}

}  // namespace detail

template <class T>
void appendFields(std::string& out, const T& record) {
  static_assert(detail::Record<T>, "appendFields needs a record with fields()");
  out.push_back('{');
  Fields f(out);
  detail::visitConst(record, f);
  out.push_back('}');
}

}  // namespace base::json

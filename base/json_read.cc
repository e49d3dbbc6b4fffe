/*
 * Converts parsed Values into typed record members and builds the error texts for failed reads.
 * Each reader leaves its target unchanged on JSON null and, on a kind mismatch, fails with a
 * message naming the kind found and the kind expected. Integer readers also check the value
 * against limits passed in by the caller. matchKey binds a JSON key to a record member, and
 * inField and readFailed wrap an inner error with the member key or the "json: " prefix.
 */
#include "base/json_read.h"

#include <charconv>

#include "base/json_utf8.h"

namespace base::json::detail {

namespace {

const char* kindName(const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      return "null";
    case Kind::kBool:
      return "bool";
    case Kind::kNumber:
      return "number";
    case Kind::kString:
      return "string";
    case Kind::kArray:
      return "array";
    case Kind::kObject:
      return "object";
  }
  return "value";
}

// True when the number text is a plain integer (no fraction or exponent).
bool integerForm(const std::string& t) {
  return t.find_first_of(".eE") == std::string::npos;
}

}  // namespace

Error wrongKind(const Value& v, const char* expected) {
  return Error::make(std::string(kindName(v)) + " where " + expected + " expected");
}

Error readString(const Value& v, bool steal, std::string& out) {
  if (v.isNull()) return {};
  if (!v.isString()) return wrongKind(v, "string");
  if (steal) {
    // Moving out of the tree leaves the Value's string moved-from, so that Value must not be read
    // as a source again.
    out = std::move(const_cast<std::string&>(v.asString()));
  } else {
    out = v.asString();
  }
  return {};
}

Error readBool(const Value& v, bool& out) {
  if (v.isNull()) return {};
  if (!v.isBool()) return wrongKind(v, "bool");
  out = v.asBool();
  return {};
}

Error readSigned(const Value& v, int64_t min, int64_t max, int64_t& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return wrongKind(v, "integer");
  const std::string& t = v.numberText();
  // Values such as 1.0 or 1e2 are rejected even though they are whole numbers.
  if (!integerForm(t))
    return Error::make("number with fraction or exponent where integer expected");
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  // from_chars reports int64_t overflow through ec, so huge values also come out as out of range.
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || out < min || out > max) {
    return Error::make("integer out of range");
  }
  return {};
}

Error readUnsigned(const Value& v, uint64_t max, uint64_t& out) {
  if (v.isNull()) return {};
  if (!v.isNumber()) return wrongKind(v, "integer");
  const std::string& t = v.numberText();
  if (!integerForm(t))
    return Error::make("number with fraction or exponent where integer expected");
  // "-0" is a valid JSON integer, but from_chars takes no sign for unsigned types. Any other
  // negative number fails below.
  if (t == "-0") {
    out = 0;
    return {};
  }
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size() || out > max) {
    return Error::make("integer out of range");
  }
  return {};
}

const Binding* matchKey(const std::vector<Binding>& bindings, std::string_view key) {
  // An exact match wins over a case-insensitive one, and within each pass the first binding in
  // declaration order is taken.
  for (const Binding& b : bindings) {
    if (b.key == key) return &b;
  }
  for (const Binding& b : bindings) {
    if (utf8::equalFold(b.key, key)) return &b;
  }
  return nullptr;
}

Error inField(std::string_view key, const Error& inner) {
  // Record keys come from the code, never from the input, so they are safe to show.
  return Error::make("\"" + std::string(key) + "\": " + inner.text());
}

Error readFailed(const Error& inner) {
  return Error::make("json: " + inner.text());
}

}  // namespace base::json::detail

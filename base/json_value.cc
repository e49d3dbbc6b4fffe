/*
 * Implements Value, whose Number and String kinds share the std::string alternative of data_, with
 * kind_ telling them apart. Copying, equality and destruction walk the tree with explicit work
 * lists of pointer pairs or detached Values, so stack use does not grow with nesting. Mutable
 * accessors turn a value of another kind into an empty container before returning a reference.
 * Const accessors return shared static empties instead.
 */
#include "base/json_value.h"

#include <charconv>
#include <utility>

#include "base/json_parse.h"

namespace base::json {

namespace detail {

std::string integerText(int64_t i) {
  // 24 bytes hold the longest 64-bit text, 20 characters counting a minus sign, so to_chars cannot
  // run out of room.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, r.ptr);
}

std::string integerText(uint64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  return std::string(buf, r.ptr);
}

}  // namespace detail

namespace {

const std::string& emptyString() {
  static const std::string kEmpty;
  return kEmpty;
}

bool isContainer(Kind k) {
  return k == Kind::kArray || k == Kind::kObject;
}

}  // namespace

Value::Value(const Value& other) {
  if (!isContainer(other.kind_)) {
    kind_ = other.kind_;
    data_ = other.data_;
    return;
  }
  // Copies level by level with an explicit work list instead of recursing.
  std::vector<std::pair<const Value*, Value*>> work{{&other, this}};
  while (!work.empty()) {
    auto [src, dst] = work.back();
    work.pop_back();
    // Each popped pair gets its kind and sized storage first, and its children start as nulls that
    // are filled when their own pair is popped. out is not resized after emplace, so the pointers
    // queued into it stay valid.
    dst->kind_ = src->kind_;
    if (src->kind_ == Kind::kArray) {
      const Array& in = std::get<Array>(src->data_);
      Array& out = dst->data_.emplace<Array>(in.size());
      for (size_t i = 0; i < in.size(); ++i) work.emplace_back(&in[i], &out[i]);
    } else if (src->kind_ == Kind::kObject) {
      const Object& in = std::get<Object>(src->data_);
      Object& out = dst->data_.emplace<Object>(in.size());
      for (size_t i = 0; i < in.size(); ++i) {
        out[i].key = in[i].key;
        work.emplace_back(&in[i].value, &out[i].value);
      }
    } else {
      dst->data_ = src->data_;
    }
  }
}

Value::Value(Value&& other) noexcept : kind_(other.kind_), data_(std::move(other.data_)) {
  // Leaves the source a valid null, so its destructor has nothing to release.
  other.kind_ = Kind::kNull;
  other.data_.emplace<std::monostate>();
}

Value& Value::operator=(const Value& other) {
  // Builds the copy with the non-recursive constructor, then move-assigns it.
  if (this != &other) *this = Value(other);
  return *this;
}

Value& Value::operator=(Value&& other) noexcept {
  if (this == &other) return *this;
  // `other` may live inside this tree: take it out before releasing the old contents.
  Value taken(static_cast<Value&&>(other));
  releaseChildren();
  kind_ = taken.kind_;
  data_ = std::move(taken.data_);
  taken.kind_ = Kind::kNull;
  taken.data_.emplace<std::monostate>();
  return *this;
}

Value::~Value() {
  if (isContainer(kind_)) releaseChildren();
}

// Moves every nested non-empty container onto a flat work list so that destroying a deep
// tree never recurses more than one level.
void Value::releaseChildren() {
  auto deep = [](const Value& c) {
    if (c.kind_ == Kind::kArray) return !std::get<Array>(c.data_).empty();
    if (c.kind_ == Kind::kObject) return !std::get<Object>(c.data_).empty();
    return false;
  };
  auto hasDeep = [&](const Value& v) {
    if (v.kind_ == Kind::kArray) {
      for (const Value& c : std::get<Array>(v.data_))
        if (deep(c)) return true;
    } else if (v.kind_ == Kind::kObject) {
      for (const Member& m : std::get<Object>(v.data_))
        if (deep(m.value)) return true;
    }
    return false;
  };
  // When every child is a scalar or an empty container, the normal member destructors add only one
  // level, so the work list is skipped.
  if (!hasDeep(*this)) return;
  std::vector<Value> work;
  auto detach = [&](Value& v) {
    if (v.kind_ == Kind::kArray) {
      for (Value& c : std::get<Array>(v.data_))
        if (deep(c)) work.push_back(std::move(c));
    } else if (v.kind_ == Kind::kObject) {
      for (Member& m : std::get<Object>(v.data_))
        if (deep(m.value)) work.push_back(std::move(m.value));
    }
  };
  detach(*this);
  while (!work.empty()) {
    // Each detached value loses its deep children before it dies, so its own destructor finds none
    // and returns at once.
    Value v = std::move(work.back());
    work.pop_back();
    detach(v);
  }
}

Result<Value> Value::number(std::string_view text) {
  if (!detail::isNumberText(text)) return Error::make("json: invalid number text");
  return numberFromValidText(std::string(text));
}

Value Value::numberFromValidText(std::string text) {
  Value v;
  v.kind_ = Kind::kNumber;
  v.data_ = std::move(text);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.kind_ = Kind::kArray;
  v.data_ = std::move(items);
  return v;
}

Value Value::object(std::initializer_list<Member> members) {
  return object(Object(members));
}

Value Value::object(Object members) {
  Value v;
  v.kind_ = Kind::kObject;
  v.data_ = std::move(members);
  return v;
}

std::optional<int64_t> Value::asInt64() const {
  if (kind_ != Kind::kNumber) return std::nullopt;
  const std::string& t = std::get<std::string>(data_);
  // Fractions and exponents are rejected even when the value is whole, so "1e3" and "1.0" give
  // nullopt. from_chars checks range, so "9223372036854775808" fails.
  if (t.find_first_of(".eE") != std::string::npos) return std::nullopt;
  int64_t out = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), out);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return out;
}

const std::string& Value::asString() const {
  return kind_ == Kind::kString ? std::get<std::string>(data_) : emptyString();
}

const std::string& Value::numberText() const {
  return kind_ == Kind::kNumber ? std::get<std::string>(data_) : emptyString();
}

const Value::Array& Value::items() const {
  static const Array kEmpty;
  return kind_ == Kind::kArray ? std::get<Array>(data_) : kEmpty;
}

Value::Array& Value::items() {
  if (kind_ != Kind::kArray) *this = array();
  return std::get<Array>(data_);
}

const Value::Object& Value::members() const {
  static const Object kEmpty;
  return kind_ == Kind::kObject ? std::get<Object>(data_) : kEmpty;
}

Value::Object& Value::members() {
  if (kind_ != Kind::kObject) *this = object(Object{});
  return std::get<Object>(data_);
}

const Value* Value::find(std::string_view key) const {
  const Object& ms = members();
  // Example: members a:1 then a:2 give 2.
  for (auto it = ms.rbegin(); it != ms.rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value& Value::set(std::string key, Value value) {
  Object& ms = members();
  auto it = ms.begin();
  while (it != ms.end() && it->key != key) ++it;
  if (it == ms.end()) {
    ms.push_back(Member{std::move(key), std::move(value)});
    return *this;
  }
  it->value = std::move(value);
  // Erasing only after it keeps it valid. Example: [a:1, b:2, a:3] with a set to 9 becomes [a:9,
  // b:2].
  for (auto dup = it + 1; dup != ms.end();) {
    dup = dup->key == it->key ? ms.erase(dup) : dup + 1;
  }
  return *this;
}

Value& Value::push(Value value) {
  items().push_back(std::move(value));
  return *this;
}

bool operator==(const Value& a, const Value& b) {
  std::vector<std::pair<const Value*, const Value*>> work{{&a, &b}};
  while (!work.empty()) {
    auto [x, y] = work.back();
    work.pop_back();
    // Checking the kind first makes the std::get calls below valid for both sides. Scalars compare
    // through the variant, so the number "1.0" differs from "1".
    if (x->kind_ != y->kind_) return false;
    if (x->kind_ == Kind::kArray) {
      const auto& xs = std::get<Value::Array>(x->data_);
      const auto& ys = std::get<Value::Array>(y->data_);
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i) work.emplace_back(&xs[i], &ys[i]);
    } else if (x->kind_ == Kind::kObject) {
      const auto& xs = std::get<Value::Object>(x->data_);
      const auto& ys = std::get<Value::Object>(y->data_);
      if (xs.size() != ys.size()) return false;
      for (size_t i = 0; i < xs.size(); ++i) {
        if (xs[i].key != ys[i].key) return false;
        work.emplace_back(&xs[i].value, &ys[i].value);
      }
    } else if (x->data_ != y->data_) {
      return false;
    }
  }
  return true;
}

}  // namespace base::json

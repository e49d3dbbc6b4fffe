#include "base/json_write.h"

#include <algorithm>
#include <charconv>

#include "base/json_scan.h"
#include "base/json_utf8.h"

namespace base::json {

namespace {

// Bytes the writer copies as they are: printable ASCII other than '"', '\\', '<', '>', '&'.
struct SafeTable {
  bool safe[256] = {};
  constexpr SafeTable() {
    for (int c = 0x20; c < 0x80; ++c) {
      safe[c] = c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
    }
  }
};
constexpr SafeTable kSafe;

constexpr char kHex[] = "0123456789abcdef";

void appendEscapedByte(std::string& out, unsigned char c) {
  switch (c) {
    case '"':
      out.append("\\\"");
      return;
    case '\\':
      out.append("\\\\");
      return;
    case '\n':
      out.append("\\n");
      return;
    case '\r':
      out.append("\\r");
      return;
    case '\t':
      out.append("\\t");
      return;
    case '\b':
      out.append("\\b");
      return;
    case '\f':
      out.append("\\f");
      return;
    default: {
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, 6);
    }
  }
}

// Writes members of one object or elements of one array; a stack of these replaces
// recursion.
struct Frame {
  const Value* container;
  std::vector<const Value::Member*> order;  // objects: members sorted by key
  size_t next = 0;
};

void openFrame(std::string& out, std::vector<Frame>& stack, const Value& v) {
  Frame f{&v, {}, 0};
  if (v.isObject()) {
    out.push_back('{');
    f.order.reserve(v.members().size());
    for (const Value::Member& m : v.members()) f.order.push_back(&m);
    std::stable_sort(
        f.order.begin(), f.order.end(),
        [](const Value::Member* a, const Value::Member* b) { return a->key < b->key; });
  } else {
    out.push_back('[');
  }
  stack.push_back(std::move(f));
}

void appendScalar(std::string& out, const Value& v) {
  switch (v.kind()) {
    case Kind::kNull:
      out.append("null");
      break;
    case Kind::kBool:
      out.append(v.asBool() ? "true" : "false");
      break;
    case Kind::kNumber:
      out.append(v.numberText());
      break;
    case Kind::kString:
      appendQuoted(out, v.asString());
      break;
    default:
      break;
  }
}

}  // namespace

void appendQuoted(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  // Grow geometrically (an exact reserve on every call would copy quadratically), and leave
  // room for a few escapes and the rest of the line, so that a long string is not copied a
  // second time by whatever is appended after it.
  if (const size_t need = out.size() + s.size() + 2; need > out.capacity()) {
    out.reserve(std::max(need + need / 16 + 256, 2 * out.capacity()));
  }
  out.push_back('"');
  while (p < end) {
    const unsigned char* run = p;
    p = scan::skipWritePlain(p, end);
    while (p < end && kSafe.safe[*p]) ++p;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p - run));
    if (p == end) break;
    const unsigned char c = *p;
    if (c < 0x80) {
      appendEscapedByte(out, c);
      ++p;
      continue;
    }
    const size_t len = utf8::multiByteLength(p, static_cast<size_t>(end - p));
    if (len == 0) {
      out.append("\\ufffd");
      ++p;
    } else if (len == 3 && c == 0xE2 && p[1] == 0x80 && (p[2] == 0xA8 || p[2] == 0xA9)) {
      out.append(p[2] == 0xA8 ? "\\u2028" : "\\u2029");
      p += 3;
    } else {
      out.append(reinterpret_cast<const char*>(p), len);
      p += len;
    }
  }
  out.push_back('"');
}

namespace {

// True when appendQuoted would copy every byte of `s` as it is.
bool needsNoEscape(std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const auto* end = p + s.size();
  p = scan::skipWritePlain(p, end);
  while (p < end && kSafe.safe[*p]) ++p;
  return p == end;
}

// The walk both writers share; `scalar` writes every value that is not an array or object.
template <class Scalar>
void appendTree(std::string& out, const Value& v, const Scalar& scalar) {
  if (!v.isArray() && !v.isObject()) {
    scalar(v);
    return;
  }
  std::vector<Frame> stack;
  openFrame(out, stack, v);
  while (!stack.empty()) {
    Frame& f = stack.back();
    const bool isObject = f.container->isObject();
    const size_t size = isObject ? f.order.size() : f.container->items().size();
    if (f.next == size) {
      out.push_back(isObject ? '}' : ']');
      stack.pop_back();
      continue;
    }
    if (f.next != 0) out.push_back(',');
    const Value* child;
    if (isObject) {
      const Value::Member* m = f.order[f.next];
      appendQuoted(out, m->key);
      out.push_back(':');
      child = &m->value;
    } else {
      child = &f.container->items()[f.next];
    }
    ++f.next;
    if (child->isArray() || child->isObject()) {
      openFrame(out, stack, *child);  // may move `f`; not used after this
    } else {
      scalar(*child);
    }
  }
}

}  // namespace

void appendValue(std::string& out, const Value& v) {
  appendTree(out, v, [&out](const Value& scalar) { appendScalar(out, scalar); });
}

void writeValue(const Value& v, std::string& buffer, size_t passThrough,
                const std::function<void(std::string_view)>& emit) {
  appendTree(buffer, v, [&](const Value& scalar) {
    if (scalar.kind() != Kind::kString || scalar.asString().size() < passThrough ||
        !needsNoEscape(scalar.asString())) {
      appendScalar(buffer, scalar);
      return;
    }
    buffer.push_back('"');
    emit(buffer);
    buffer.clear();
    emit(scalar.asString());
    buffer.push_back('"');
  });
}

std::string write(const Value& v) {
  std::string out;
  appendValue(out, v);
  return out;
}

namespace detail {

void appendInteger(std::string& out, int64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

void appendUnsigned(std::string& out, uint64_t i) {
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out.append(buf, r.ptr);
}

}  // namespace detail

}  // namespace base::json

/*
 * Parses JSON text into a Value tree with one loop and an explicit stack instead of recursion.
 * Parser::run walks the bytes, creates containers and tracks where the next value goes. scalar()
 * handles strings, literals and numbers, and string() and escape() decode string bodies into
 * UTF-8. When a Borrowing is given, long plain string values of the named top-level member are not
 * copied: borrow() records their text and stores a placeholder, which Borrowing::resolve maps back
 * later.
 */
#include "base/json_parse.h"

#include <charconv>
#include <string>
#include <vector>

#include "base/json_scan.h"
#include "base/json_utf8.h"

namespace base::json {

namespace {

// Bytes that may stand verbatim in a string body: printable ASCII other than '"' and '\\'.
struct PlainTable {
  bool plain[256] = {};
  constexpr PlainTable() {
    // DEL (0x7f) counts as plain. Every other byte ends a plain run and is handled one at a time
    // in string().
    for (int c = 0x20; c < 0x80; ++c) plain[c] = c != '"' && c != '\\';
  }
};
constexpr PlainTable kPlain;

int hexDigit(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Reads four hex digits at p (at least 4 bytes available); -1 when not hex.
int32_t hex4(const unsigned char* p) {
  int32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const int d = hexDigit(p[i]);
    if (d < 0) return -1;
    v = (v << 4) | d;
  }
  return v;
}

bool isDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}

// End of the JSON number that starts at p, or nullptr when there is none.
const unsigned char* scanNumber(const unsigned char* p, const unsigned char* end) {
  // Follows the JSON number grammar. A leading 0 ends the integer part, so in "0123" the digits
  // after it are left for the caller to reject as trailing data, and a fraction or exponent needs
  // at least one digit.
  if (p < end && *p == '-') ++p;
  if (p == end) return nullptr;
  if (*p == '0') {
    ++p;
  } else if (*p >= '1' && *p <= '9') {
    while (p < end && isDigit(*p)) ++p;
  } else {
    return nullptr;
  }
  if (p < end && *p == '.') {
    ++p;
    if (p == end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  if (p < end && (*p == 'e' || *p == 'E')) {
    ++p;
    if (p < end && (*p == '+' || *p == '-')) ++p;
    if (p == end || !isDigit(*p)) return nullptr;
    while (p < end && isDigit(*p)) ++p;
  }
  return p;
}

class Parser {
 public:
  Parser(std::string_view text, Borrowing* borrowing)
      : begin_(reinterpret_cast<const unsigned char*>(text.data())),
        p_(begin_),
        end_(begin_ + text.size()),
        borrowing_(borrowing) {}

  Result<Value> run();

 private:
  Error fail(const char* what) const {
    return Error::make(std::string("json: ") + what + " at offset " +
                       std::to_string(static_cast<size_t>(p_ - begin_)));
  }
  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }
  bool consume(char c) {
    // Whitespace is skipped even when the character does not match, so a failed consume still
    // leaves p_ past any spaces.
    skipSpace();
    if (p_ < end_ && *p_ == static_cast<unsigned char>(c)) {
      ++p_;
      return true;
    }
    return false;
  }
  Error string(std::string& out);
  Error escape(std::string& out);
  Error scalar(Value& out);
  Error key(std::string& out);
  // At a string's opening quote: leaves a long plain string in the text.
  bool borrow(Value& out);

  const unsigned char* begin_;
  const unsigned char* p_;
  const unsigned char* end_;
  Borrowing* borrowing_;
  bool borrowNext_ = false;  // the value being read may be borrowed
};

// p_ is at the opening quote.
Error Parser::string(std::string& out) {
  ++p_;
  out.clear();
  for (;;) {
    const unsigned char* run = p_;
    p_ = scan::skipReadPlain(p_, end_);
    while (p_ < end_ && kPlain.plain[*p_]) ++p_;
    out.append(reinterpret_cast<const char*>(run), static_cast<size_t>(p_ - run));
    if (p_ == end_) return fail("unterminated string");
    const unsigned char c = *p_;
    if (c == '"') {
      ++p_;
      return {};
    }
    if (c == '\\') {
      if (Error e = escape(out)) return e;
    } else if (c < 0x20) {
      return fail("control character in string");
    } else {
      // Non-ASCII: keep well-formed sequences, replace each byte of a broken one.
      const size_t len = utf8::multiByteLength(p_, static_cast<size_t>(end_ - p_));
      // A zero length marks a broken sequence. Only one byte is consumed, so the bytes after it
      // are judged afresh.
      if (len == 0) {
        out.append(utf8::kReplacement);
        ++p_;
      } else {
        out.append(reinterpret_cast<const char*>(p_), len);
        p_ += len;
      }
    }
  }
}

// p_ is at the backslash.
Error Parser::escape(std::string& out) {
  if (end_ - p_ < 2) return fail("unterminated string");
  const unsigned char c = p_[1];
  char simple = 0;
  switch (c) {
    case '"':
      simple = '"';
      break;
    case '\\':
      simple = '\\';
      break;
    case '/':
      simple = '/';
      break;
    case 'b':
      simple = '\b';
      break;
    case 'f':
      simple = '\f';
      break;
    case 'n':
      simple = '\n';
      break;
    case 'r':
      simple = '\r';
      break;
    case 't':
      simple = '\t';
      break;
    case 'u':
      break;
    default:
      return fail("invalid escape");
  }
  if (simple != 0) {
    out.push_back(simple);
    p_ += 2;
    return {};
  }
  if (end_ - p_ < 6) return fail("invalid escape");
  int32_t cp = hex4(p_ + 2);
  if (cp < 0) return fail("invalid escape");
  p_ += 6;
  if (cp >= 0xD800 && cp <= 0xDBFF) {
    // A high surrogate pairs only with an immediately following low-surrogate escape;
    // otherwise it is unpaired and the next escape is read on its own.
    int32_t low = -1;
    if (end_ - p_ >= 6 && p_[0] == '\\' && p_[1] == 'u') low = hex4(p_ + 2);
    if (low >= 0xDC00 && low <= 0xDFFF) {
      cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
      p_ += 6;
    } else {
      // p_ is left before the following escape, so that escape is decoded on its own by the next
      // call.
      cp = 0xFFFD;
    }
  } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
    cp = 0xFFFD;
  }
  utf8::append(out, static_cast<uint32_t>(cp));
  return {};
}

Error Parser::scalar(Value& out) {
  // run() calls this only after skipSpace with p_ < end_, so *p_ is in range.
  const unsigned char c = *p_;
  auto literal = [&](std::string_view word) {
    if (static_cast<size_t>(end_ - p_) < word.size() ||
        std::string_view(reinterpret_cast<const char*>(p_), word.size()) != word) {
      return false;
    }
    p_ += word.size();
    return true;
  };
  if (c == '"') {
    if (borrowNext_ && borrow(out)) return {};
    std::string s;
    if (Error e = string(s)) return e;
    out = Value(std::move(s));
    return {};
  }
  if (c == 't' || c == 'f' || c == 'n') {
    if (literal("true")) {
      out = Value(true);
    } else if (literal("false")) {
      out = Value(false);
    } else if (literal("null")) {
      out = Value();
    } else {
      return fail("invalid literal");
    }
    return {};
  }
  const unsigned char* numEnd = scanNumber(p_, end_);
  // The message names a number only when the first byte could start one; otherwise the byte itself
  // is reported.
  if (numEnd == nullptr)
    return fail(c == '-' || isDigit(c) ? "invalid number" : "invalid character");
  auto r = Value::number(std::string_view(reinterpret_cast<const char*>(p_), numEnd - p_));
  p_ = numEnd;
  out = std::move(*r);
  return {};
}

bool Parser::borrow(Value& out) {
  const unsigned char* start = p_ + 1;
  const unsigned char* q = scan::skipReadPlain(start, end_);
  while (q < end_ && kPlain.plain[*q]) ++q;
  const auto size = static_cast<size_t>(q - start);
  // Returns false without moving p_ when the run stops at an escape, a non-plain byte or the end,
  // or is shorter than minBytes, so string() then reads the value as usual.
  if (q == end_ || *q != '"' || size < borrowing_->minBytes) return false;
  // The index is the position the text is about to take in texts, which keeps placeholder(i)
  // paired with texts[i].
  out = Value(Borrowing::placeholder(borrowing_->texts.size()));
  borrowing_->texts.emplace_back(reinterpret_cast<const char*>(start), size);
  p_ = q + 1;
  return true;
}

Error Parser::key(std::string& out) {
  skipSpace();
  if (p_ == end_ || *p_ != '"') return fail("expected object key");
  if (Error e = string(out)) return e;
  if (!consume(':')) return fail("expected ':'");
  return {};
}

// Builds the tree without recursion: `open` holds the containers still being filled, and
// `slot` is where the next value goes.
Result<Value> Parser::run() {
  Value root;
  // Pointers in open and in slot stay valid because only the innermost open container ever grows.
  // The containers holding the others get no new element until it closes, so no vector holding an
  // open container reallocates.
  std::vector<Value*> open;
  Value* slot = &root;
  for (;;) {
    skipSpace();
    if (p_ == end_) return fail("unexpected end of input");
    const unsigned char c = *p_;
    if (c == '{' || c == '[') {
      // The check comes before the push, so at most kMaxDepth containers are open at once.
      if (open.size() >= kMaxDepth) return fail("nesting too deep");
      ++p_;
      const bool isObject = c == '{';
      *slot = isObject ? Value::object(Value::Object{}) : Value::array();
      open.push_back(slot);
      // An empty container is complete at once and goes on to the closing loop below.
      if (consume(isObject ? '}' : ']')) {
        open.pop_back();
      } else if (isObject) {
        Value::Object& ms = slot->members();
        ms.emplace_back();
        if (Error e = key(ms.back().key)) return e;
        slot = &ms.back().value;
        continue;
      } else {
        Value::Array& items = slot->items();
        items.emplace_back();
        slot = &items.back();
        continue;
      }
    } else {
      // Only a scalar directly under the top-level object, whose key is the member just read, can
      // be borrowed. A container under that key, or a deeper value, is parsed normally.
      borrowNext_ = borrowing_ != nullptr && open.size() == 1 && open.back()->isObject() &&
                    utf8::equalFold(open.back()->members().back().key, borrowing_->key);
      if (Error e = scalar(*slot)) return e;
    }
    // A value is complete: close containers until one takes another element.
    for (;;) {
      if (open.empty()) {
        skipSpace();
        // Only whitespace may follow the root value.
        if (p_ != end_) return fail("unexpected data after value");
        return root;
      }
      Value* top = open.back();
      const bool isObject = top->isObject();
      if (consume(',')) {
        if (isObject) {
          Value::Object& ms = top->members();
          ms.emplace_back();
          if (Error e = key(ms.back().key)) return e;
          slot = &ms.back().value;
        } else {
          Value::Array& items = top->items();
          items.emplace_back();
          slot = &items.back();
        }
        break;
      }
      if (!consume(isObject ? '}' : ']')) {
        return fail(isObject ? "expected ',' or '}'" : "expected ',' or ']'");
      }
      open.pop_back();
    }
  }
}

}  // namespace

Result<Value> parse(std::string_view text) {
  return Parser(text, nullptr).run();
}

Result<Value> parse(std::string_view text, Borrowing& borrowing) {
  return Parser(text, &borrowing).run();
}

std::string Borrowing::placeholder(size_t index) {
  // 0xff never occurs in valid UTF-8, so no decoded string begins with this byte.
  return "\xff" + std::to_string(index);
}

std::string_view Borrowing::resolve(const std::string& s) const {
  if (s.size() < 2 || s[0] != '\xff') return s;
  size_t index = 0;
  const char* end = s.data() + s.size();
  auto [at, ec] = std::from_chars(s.data() + 1, end, index);
  // A string that is not a full, in-range decimal index after the marker is returned as it is.
  if (ec != std::errc() || at != end || index >= texts.size()) return s;
  return texts[index];
}

namespace detail {

bool isNumberText(std::string_view text) {
  const auto* p = reinterpret_cast<const unsigned char*>(text.data());
  const auto* end = p + text.size();
  // scanNumber must stop exactly at the end, so "1 " and "1x" are not numbers.
  return !text.empty() && scanNumber(p, end) == end;
}

}  // namespace detail

}  // namespace base::json

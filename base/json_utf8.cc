/*
 * Validates, decodes and encodes UTF-8 for the JSON code. multiByteLength is the one validity
 * check: appendRepaired uses it to copy valid runs whole and replace each bad byte, and the key
 * folding uses it before decode to compare keys one character at a time. decode relies on getting
 * a length that multiByteLength returned.
 */
#include "base/json_utf8.h"

namespace base::json::utf8 {

size_t multiByteLength(const unsigned char* p, size_t avail) {
  const unsigned char c = p[0];
  auto cont = [&](size_t i) { return i < avail && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 could only start overlong two-byte forms, so two-byte leads start at C2; for
  // example, C3 A9 gives 2.
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    // Only p[1] is read directly; cont checks avail for bytes 2 and 3, so a sequence cut short
    // returns 0.
    if (avail < 2) return 0;
    // Second-byte ranges exclude overlong forms (E0) and surrogates (ED).
    const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) ? 3 : 0;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (avail < 2) return 0;
    // Excludes overlong forms (F0) and values above U+10FFFF (F4).
    const unsigned char lo = c == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi) return 0;
    return cont(2) && cont(3) ? 4 : 0;
  }
  return 0;
}

uint32_t decode(const unsigned char* p, size_t len) {
  switch (len) {
    case 2:
      // Example: C3 A9 gives (0x03 << 6) | 0x29 = 0xE9.
      return (uint32_t(p[0] & 0x1F) << 6) | (p[1] & 0x3F);
    case 3:
      return (uint32_t(p[0] & 0x0F) << 12) | (uint32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    case 4:
      return (uint32_t(p[0] & 0x07) << 18) | (uint32_t(p[1] & 0x3F) << 12) |
             (uint32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    default:
      return p[0];
  }
}

void append(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    const char b[2] = {static_cast<char>(0xC0 | (cp >> 6)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 2);
  } else if (cp < 0x10000) {
    const char b[3] = {static_cast<char>(0xE0 | (cp >> 12)),
                       static_cast<char>(0x80 | ((cp >> 6) & 0x3F)),
                       static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 3);
  } else {
    const char b[4] = {
        static_cast<char>(0xF0 | (cp >> 18)), static_cast<char>(0x80 | ((cp >> 12) & 0x3F)),
        static_cast<char>(0x80 | ((cp >> 6) & 0x3F)), static_cast<char>(0x80 | (cp & 0x3F))};
    out.append(b, 4);
  }
}

void appendRepaired(std::string& out, std::string_view s) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t run = 0;
  size_t i = 0;
  while (i < n) {
    if (p[i] < 0x80) {
      ++i;
      continue;
    }
    const size_t len = multiByteLength(p + i, n - i);
    if (len != 0) {
      i += len;
      continue;
    }
    // Flushes the valid run before the bad byte and starts a new run after it; "a\xFFb" appends
    // "a", U+FFFD, then "b" after the loop.
    out.append(s.data() + run, i - run);
    out.append(kReplacement);
    run = ++i;
  }
  out.append(s.data() + run, n - run);
}

namespace {

// Decodes one character for key folding; invalid bytes map past the Unicode range so they
// only ever equal themselves.
uint32_t nextFolded(const unsigned char*& p, const unsigned char* end) {
  uint32_t cp;
  if (*p < 0x80) {
    cp = *p++;
  } else if (size_t len = multiByteLength(p, size_t(end - p)); len != 0) {
    cp = decode(p, len);
    p += len;
  } else {
    // Offsetting past 0x10FFFF keeps each invalid byte distinct from every real code point and
    // from other invalid bytes.
    cp = 0x110000u + *p++;
  }
  if (cp >= 'A' && cp <= 'Z') return cp + ('a' - 'A');
  if (cp == 0x212A) return 'k';
  if (cp == 0x017F) return 's';
  return cp;
}

}  // namespace

bool equalFold(std::string_view a, std::string_view b) {
  const auto* pa = reinterpret_cast<const unsigned char*>(a.data());
  const auto* ea = pa + a.size();
  const auto* pb = reinterpret_cast<const unsigned char*>(b.data());
  const auto* eb = pb + b.size();
  while (pa < ea && pb < eb) {
    if (nextFolded(pa, ea) != nextFolded(pb, eb)) return false;
  }
  // Both sides must run out together, so "ab" against "abc" fails with bytes left in b.
  return pa == ea && pb == eb;
}

}  // namespace base::json::utf8

#include "base/base64.h"

#include <array>
#include <cstdint>
#include <cstring>

#include "base/base64_blocks.h"

namespace base::base64 {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kInvalid = 0xff;

// Two output characters for every 12-bit input value.
struct PairTable {
  std::array<char, 4096 * 2> chars{};
  constexpr PairTable() {
    for (int v = 0; v < 4096; ++v) {
      chars[2 * v] = kAlphabet[v >> 6];
      chars[2 * v + 1] = kAlphabet[v & 63];
    }
  }
};
constexpr PairTable kPairs;

struct DecodeTable {
  std::array<uint8_t, 256> value{};
  constexpr DecodeTable() {
    for (auto& v : value) v = kInvalid;
    for (int i = 0; i < 64; ++i)
      value[static_cast<unsigned char>(kAlphabet[i])] = static_cast<uint8_t>(i);
  }
};
constexpr DecodeTable kDecode;

// The block code the processor may have, widest first.
struct BlockCoder {
  bool (*have)();
  size_t (*encode)(const unsigned char* src, size_t n, char* dst);
  size_t (*decode)(const unsigned char* src, size_t len, unsigned char* dst);
};
constexpr BlockCoder kBlockCoders[] = {
    {detail::haveAvx2, detail::encodeBlocksAvx2, detail::decodeBlocksAvx2},
    {detail::haveSsse3, detail::encodeBlocksSsse3, detail::decodeBlocksSsse3},
};

Error invalid() {
  return Error::make("illegal base64 data");
}

// Decodes `len` bytes of text (a multiple of four, at least four, no line breaks, `pad` '='
// at the end) to `dst`. Each quantum is read whole before its three bytes are written, so
// `dst` may be `src` itself: the output never overtakes the input.
bool decodeQuanta(const unsigned char* src, size_t len, size_t pad, unsigned char* dst) {
  const auto& t = kDecode.value;
  size_t full = len / 4 - 1;  // the last quantum may be padded
  for (const BlockCoder& coder : kBlockCoders) {
    if (!coder.have()) continue;
    const size_t done = coder.decode(src, full * 4, dst);
    if (done > full * 4) return false;
    src += done;
    dst += done / 4 * 3;
    full -= done / 4;
  }
  for (size_t q = 0; q < full; ++q, src += 4, dst += 3) {
    uint32_t a = t[src[0]], b = t[src[1]], c = t[src[2]], d = t[src[3]];
    if ((a | b | c | d) & 0x80) return false;
    uint32_t v = a << 18 | b << 12 | c << 6 | d;
    dst[0] = static_cast<unsigned char>(v >> 16);
    dst[1] = static_cast<unsigned char>(v >> 8);
    dst[2] = static_cast<unsigned char>(v);
  }
  uint32_t a = t[src[0]], b = t[src[1]];
  uint32_t c = pad >= 2 ? 0 : t[src[2]];
  uint32_t d = pad >= 1 ? 0 : t[src[3]];
  if ((a | b | c | d) & 0x80) return false;
  uint32_t v = a << 18 | b << 12 | c << 6 | d;
  dst[0] = static_cast<unsigned char>(v >> 16);
  if (pad < 2) dst[1] = static_cast<unsigned char>(v >> 8);
  if (pad < 1) dst[2] = static_cast<unsigned char>(v);
  return true;
}

size_t padding(std::string_view text) {
  if (text.empty() || text.back() != '=') return 0;
  return text[text.size() - 2] == '=' ? 2 : 1;
}

// Decodes text whose length is a multiple of four and which holds no line breaks, appending
// to `out` in place so that a caller's reserved buffer is filled without a temporary.
Error decodeCompactTo(std::string_view text, std::string& out) {
  if (text.size() % 4 != 0) return invalid();
  if (text.empty()) return {};
  const size_t pad = padding(text);
  const size_t start = out.size();
  out.resize(start + text.size() / 4 * 3 - pad);
  if (!decodeQuanta(reinterpret_cast<const unsigned char*>(text.data()), text.size(), pad,
                    reinterpret_cast<unsigned char*>(out.data() + start))) {
    out.resize(start);
    return invalid();
  }
  return {};
}

}  // namespace

size_t encodedSize(size_t n) {
  return (n + 2) / 3 * 4;
}

void encodeTo(std::string_view data, std::string& out) {
  size_t start = out.size();
  out.resize(start + encodedSize(data.size()));
  auto* src = reinterpret_cast<const unsigned char*>(data.data());
  char* dst = out.data() + start;
  size_t n = data.size();
  size_t i = 0;
  for (const BlockCoder& coder : kBlockCoders) {
    if (!coder.have()) continue;
    const size_t done = coder.encode(src + i, n - i, dst);
    i += done;
    dst += done / 3 * 4;
  }
  for (; i + 3 <= n; i += 3, dst += 4) {
    uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8 | src[i + 2];
    std::memcpy(dst, &kPairs.chars[2 * (v >> 12)], 2);
    std::memcpy(dst + 2, &kPairs.chars[2 * (v & 0xfff)], 2);
  }
  if (n - i == 1) {
    uint32_t v = uint32_t{src[i]} << 16;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = '=';
    dst[3] = '=';
  } else if (n - i == 2) {
    uint32_t v = uint32_t{src[i]} << 16 | uint32_t{src[i + 1]} << 8;
    dst[0] = kAlphabet[v >> 18];
    dst[1] = kAlphabet[(v >> 12) & 63];
    dst[2] = kAlphabet[(v >> 6) & 63];
    dst[3] = '=';
  }
}

std::string encode(std::string_view data) {
  std::string out;
  encodeTo(data, out);
  return out;
}

Error decodeTo(std::string_view text, std::string& out, bool skipLineBreaks) {
  // Two single-character searches: find_first_of with a set looks at one byte at a time,
  // which dominated decoding large response chunks.
  if (!skipLineBreaks ||
      (text.find('\n') == std::string_view::npos && text.find('\r') == std::string_view::npos)) {
    return decodeCompactTo(text, out);
  }
  std::string compact;
  compact.reserve(text.size());
  for (char c : text) {
    if (c != '\r' && c != '\n') compact += c;
  }
  return decodeCompactTo(compact, out);
}

Error decodeInPlace(std::string& text, bool skipLineBreaks) {
  if (skipLineBreaks) std::erase_if(text, [](char c) { return c == '\r' || c == '\n'; });
  if (text.size() % 4 != 0) return invalid();
  if (text.empty()) return {};
  const size_t pad = padding(text);
  auto* bytes = reinterpret_cast<unsigned char*>(text.data());
  if (!decodeQuanta(bytes, text.size(), pad, bytes)) return invalid();
  text.resize(text.size() / 4 * 3 - pad);
  return {};
}

Result<std::string> decode(std::string_view text, bool skipLineBreaks) {
  std::string out;
  if (Error e = decodeTo(text, out, skipLineBreaks)) return e;
  return out;
}

}  // namespace base::base64

// Base64 throughput on a 2 MiB body, the largest request body that passes through it.
// Prints MB/s (10^6 bytes of input per second, best of several runs) for base::base64 and,
// as the baseline, for OpenSSL's EVP_EncodeBlock / EVP_DecodeBlock on the same data.
#include <openssl/evp.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <random>
#include <string>

#include "base/base64.h"

namespace {

constexpr size_t kBody = 2 * 1024 * 1024;
constexpr int kRuns = 30;

// Best rate over kRuns runs of `work`, which handles `bytes` bytes of input per run.
double bestMBps(size_t bytes, const std::function<void()>& work) {
  double best = 0;
  for (int i = 0; i < kRuns; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    best = std::max(best, static_cast<double>(bytes) / took.count() / 1e6);
  }
  return best;
}

}  // namespace

int main() {
  std::mt19937_64 rng(7);
  std::string body(kBody, '\0');
  for (char& c : body) c = static_cast<char>(rng());
  const std::string text = base::base64::encode(body);

  std::string sink;
  double encode = bestMBps(body.size(), [&] { sink = base::base64::encode(body); });
  double decode = bestMBps(text.size(), [&] { sink = base::base64::decode(text).value(); });
  if (sink != body) return 1;
  // As response chunks are read: line breaks allowed, none present.
  double decodeLenient =
      bestMBps(text.size(), [&] { sink = base::base64::decode(text, true).value(); });
  if (sink != body) return 1;

  std::string buf(text.size() + 1, '\0');
  auto* raw = reinterpret_cast<unsigned char*>(buf.data());
  const auto* in = reinterpret_cast<const unsigned char*>(body.data());
  const auto* enc = reinterpret_cast<const unsigned char*>(text.data());
  double sslEncode =
      bestMBps(body.size(), [&] { EVP_EncodeBlock(raw, in, static_cast<int>(body.size())); });
  double sslDecode =
      bestMBps(text.size(), [&] { EVP_DecodeBlock(raw, enc, static_cast<int>(text.size())); });

  std::printf("base64 encode 2 MiB: %.0f MB/s (OpenSSL EVP_EncodeBlock %.0f MB/s)\n", encode,
              sslEncode);
  std::printf("base64 decode 2 MiB: %.0f MB/s (OpenSSL EVP_DecodeBlock %.0f MB/s)\n", decode,
              sslDecode);
  std::printf("base64 decode 2 MiB, line breaks allowed: %.0f MB/s\n", decodeLenient);
  return 0;
}

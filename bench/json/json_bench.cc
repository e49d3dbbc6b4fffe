// Throughput of the JSON reader and writer on the largest IPC lines: a request line whose
// body_base64 holds 2 MiB of body, and an answer line whose body_base64 holds 16 MiB.
// Prints MB/s (10^6 bytes of JSON text per second, best of several runs) for the library and
// for a straightforward byte-by-byte loop doing the same string work, as the baseline.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <functional>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"

namespace json = base::json;

namespace {

struct HttpRequest {
  std::string method;
  std::string relativePath;
  std::map<std::string, std::vector<std::string>> headers;
  std::string bodyBase64;
  void fields(json::Fields& f) {
    f("method", method);
    f("relative_path", relativePath);
    f("headers", headers);
    f("body_base64", bodyBase64);
  }
};

struct RequestMessage {
  int64_t protocolVersion = 0;
  std::string type;
  std::string operation;
  std::string requestId;
  std::string sessionId;
  HttpRequest request;
  void fields(json::Fields& f) {
    f("protocol_version", protocolVersion);
    f("type", type);
    f("operation", operation);
    f("request_id", requestId);
    f("session_id", sessionId);
    f("request", request);
  }
};

std::string randomBase64(size_t bodyBytes) {
  std::mt19937_64 rng(42);
  std::string body(bodyBytes, '\0');
  for (char& c : body) c = static_cast<char>(rng());
  return base::base64::encode(body);
}

double threadSeconds() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

struct Rate {
  double best;   // MB/s of the fastest run
  double first;  // MB/s of the first run, which also pays for fresh pages of memory
};

// Runs fn `runs` times over `bytes` of JSON text. Timed in thread CPU time, since the
// machine is shared and wall time mostly measures the other processes.
Rate measure(size_t bytes, int runs, const std::function<void()>& fn) {
  double best = 1e30, first = 0;
  for (int i = 0; i < runs; ++i) {
    const double start = threadSeconds();
    fn();
    const double took = threadSeconds() - start;
    if (i == 0) first = took;
    best = std::min(best, took);
  }
  return {static_cast<double>(bytes) / best / 1e6, static_cast<double>(bytes) / first / 1e6};
}

void report(const char* what, size_t bytes, Rate lib, Rate base) {
  std::printf(
      "%-28s %6.2f MB  library %7.1f MB/s (first run %7.1f)  "
      "baseline byte-by-byte %7.1f MB/s (first run %7.1f)\n",
      what, static_cast<double>(bytes) / 1e6, lib.best, lib.first, base.best, base.first);
}

// The baseline: one pass over the text a byte at a time, decoding strings into a fresh
// string with push_back and checking UTF-8 lead bytes, the work a simple reader does.
size_t baselineRead(const std::string& text) {
  size_t total = 0;
  std::string cur;
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    if (!inString) {
      if (c == '"') {
        inString = true;
        cur.clear();
      }
      continue;
    }
    if (c == '"') {
      inString = false;
      total += cur.size();
    } else if (c == '\\') {
      cur.push_back(text[++i]);
    } else if (c < 0x20) {
      return 0;
    } else if (c < 0x80) {
      cur.push_back(static_cast<char>(c));
    } else {
      cur.append("\xEF\xBF\xBD");
    }
  }
  return total;
}

// The baseline writer: escapes a string a byte at a time with push_back.
void baselineQuote(std::string& out, const std::string& s) {
  static const char kHex[] = "0123456789abcdef";
  out.push_back('"');
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (c < 0x20 || c == '<' || c == '>' || c == '&') {
      out.append("\\u00");
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0xF]);
    } else {
      out.push_back(static_cast<char>(c));  // non-ASCII validation left out: a lower bound
    }
  }
  out.push_back('"');
}

std::string baselineWriteAnswer(const std::string& body) {
  std::string out;
  out.append("{");
  out.append("\"body_base64\":");
  baselineQuote(out, body);
  out.append(",\"headers\":{");
  baselineQuote(out, "Content-Type");
  out.push_back(':');
  baselineQuote(out, "application/octet-stream");
  out.append("},\"operation\":");
  baselineQuote(out, "request");
  out.append(",\"protocol_version\":1,\"request_id\":");
  baselineQuote(out, "r1");
  out.append(",\"status\":200,\"type\":");
  baselineQuote(out, "response");
  out.push_back('}');
  return out;
}

}  // namespace

int main() {
  const int runs = 15;

  // Reading a request line with a 2 MiB body.
  const std::string requestBody = randomBase64(2u << 20);
  std::string line =
      R"({"protocol_version":1,"type":"request","operation":"request","request_id":"r1",)"
      R"("session_id":"s1","request":{"method":"POST","relative_path":"/upload",)"
      R"("headers":{"Content-Type":["application/octet-stream"]},"body_base64":")" +
      requestBody + "\"}}";
  size_t sink = 0;
  const Rate readLib = measure(line.size(), runs, [&] {
    RequestMessage m;
    if (json::read(line, m)) std::abort();
    sink += m.request.bodyBase64.size();
  });
  const Rate readBase = measure(line.size(), runs, [&] { sink += baselineRead(line); });

  // Writing an answer line with a 16 MiB body.
  const std::string responseBody = randomBase64(16u << 20);
  const json::Value answer = json::Value::object({
      {"body_base64", responseBody},
      {"headers", json::Value::object({{"Content-Type", "application/octet-stream"}})},
      {"operation", "request"},
      {"protocol_version", 1},
      {"request_id", "r1"},
      {"status", 200},
      {"type", "response"},
  });
  const size_t answerSize = json::write(answer).size();
  const Rate writeLib = measure(answerSize, runs, [&] { sink += json::write(answer).size(); });
  const Rate writeBase =
      measure(answerSize, runs, [&] { sink += baselineWriteAnswer(responseBody).size(); });

  report("read request line (2 MiB)", line.size(), readLib, readBase);
  report("write answer line (16 MiB)", answerSize, writeLib, writeBase);
  return sink == 0 ? 1 : 0;
}

// A wss server for tests and benchmarks: TLS with a chosen certificate, then an upgrade
// answered as the test asks (accept with or without a subprotocol, redirect, 403, or never),
// then a script per connection (echo by default). It records what each client sent.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace signaling::testing {

enum class Answer {
  kUpgrade,          // accept the WebSocket
  kRedirect,         // 302 to another wss URL
  kForbidden,        // 403
  kNoUpgradeAnswer,  // read the request, then say nothing
  kNoTlsAnswer,      // accept TCP, then say nothing
};

// The accepted connection, as a script sees it. Calls block.
class ServerSocket {
 public:
  virtual ~ServerSocket() = default;
  struct Received {
    std::string bytes;
    bool isText = false;
  };
  // The next message; nullopt once the connection has ended (the close is recorded).
  virtual std::optional<Received> read() = 0;
  virtual bool write(const std::string& bytes, bool isText) = 0;
  virtual void close(uint16_t code) = 0;
};

struct ServerOptions {
  std::string address = "203.0.113.10";
  uint16_t port = 443;
  std::string certFile;  // default: $QC_TEST_CERT
  std::string keyFile;   // default: $QC_TEST_KEY
  Answer answer = Answer::kUpgrade;
  std::optional<std::string> selectSubprotocol;
  std::string redirectTo = "wss://gateway.quillop.test/moved";
  // Runs after the upgrade; echo until the client closes when empty.
  std::function<void(ServerSocket&)> script;

  // Builders, for one-line options in tests.
  static ServerOptions selecting(std::optional<std::string> subprotocol) {
    ServerOptions o;
    o.selectSubprotocol = std::move(subprotocol);
    return o;
  }
  static ServerOptions answering(Answer answer) {
    ServerOptions o;
    o.answer = answer;
    return o;
  }
  static ServerOptions scripted(std::function<void(ServerSocket&)> script) {
    ServerOptions o;
    o.script = std::move(script);
    return o;
  }
};

// What one client did.
struct Seen {
  std::string peer;  // client address
  std::string target;
  std::vector<std::pair<std::string, std::string>> headers;  // in order, as sent
  std::optional<uint16_t> closeCode;  // the client's close frame, when one came
  std::string closeReason;
  bool ended = false;  // the connection is over

  std::optional<std::string> header(const std::string& name) const;
};

class WssServer {
 public:
  explicit WssServer(ServerOptions options);
  ~WssServer();
  WssServer(const WssServer&) = delete;
  WssServer& operator=(const WssServer&) = delete;

  // Waits (up to ten seconds) until connection `index` (0 for the first) has sent its request
  // or, with `ended`, has ended; returns what has been seen so far.
  Seen waitRequest(size_t index);
  Seen waitEnded(size_t index);
  // Connections accepted so far.
  size_t connections();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// An environment variable that must be set (the test network sets them).
std::string requiredEnv(const char* name);

}  // namespace signaling::testing

// A sidecar server whose core clients establish sessions through a scripted dial instead of
// the network: the sessions are core sessions on fake transports, and their DataChannel is
// played by a small device that answers by the request path.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/base64.h"
#include "base/json.h"
#include "cmd/quillop-connectivity-sidecar/handle.h"
#include "cmd/quillop-connectivity-sidecar/server.h"
#include "p2pcore/errors.h"
#include "tests/p2pcore/fixtures.h"
#include "tests/p2pcore/tunnel/fakes.h"
#include "ticket/trusted_hosts.h"

namespace sidecartest {

using base::json::Value;

inline constexpr char kGatewayHost[] = "gw.quillop.test";
inline constexpr char kIceHost[] = "ice.quillop.test";

// A request as the device assembled it from its frames.
struct SeenRequest {
  std::string method;
  std::string path;
  p2pcore::HeaderMap headers;
  std::string body;
};

// Answers each complete request by its path:
//   /status/N       status N with "Content-Length: 0" and no body
//   /bytes/N        status 200 and a body of N bytes
//   /error/CODE     an error frame with CODE
//   /multi          status 200, a field with the values "a" and "b", no body
//   /bare           status 200, no headers, no body
//   anything else   status 200, "X-Method" and "X-Path" headers, the request body echoed
class FakeDevice {
 public:
  explicit FakeDevice(p2pcore::Session* session) : session_(session) {}

  base::Error onMessage(const std::string& message) {
    Frame f;
    if (base::json::read(message, f)) return base::Error::make("device: unreadable frame");
    std::lock_guard lock(mu_);
    if (f.type == "http.request.start") {
      uploads_[f.id] = {f.method, f.path, f.headers, ""};
    } else if (f.type == "http.request.chunk") {
      uploads_[f.id].body += decode(f.bodyBase64);
    } else if (f.type == "http.request") {
      answer(f.id, {f.method, f.path, f.headers, decode(f.bodyBase64)});
    } else if (f.type == "http.request.end") {
      SeenRequest r = std::move(uploads_[f.id]);
      uploads_.erase(f.id);
      answer(f.id, std::move(r));
    }
    return {};
  }

  std::vector<SeenRequest> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  struct Frame {
    std::string type, id, method, path, bodyBase64;
    p2pcore::HeaderMap headers;
    void fields(base::json::Fields& f) {
      f("type", type);
      f("id", id);
      f("method", method);
      f("path", path);
      f("headers", headers);
      f("bodyBase64", bodyBase64);
    }
  };

  static std::string decode(const std::string& text) {
    auto b = base::base64::decode(text);
    return b.ok() ? *b : std::string("<bad base64>");
  }

  void answer(const std::string& id, SeenRequest r) {
    using namespace p2pcore::testing;
    const std::string& path = r.path;
    auto after = [&](std::string_view prefix) { return path.substr(prefix.size()); };
    std::string body;
    if (path.starts_with("/status/")) {
      session_->handleHttpFrame(
          startFrame(id, std::stoi(after("/status/")), R"({"Content-Length":["0"]})"));
    } else if (path.starts_with("/bytes/")) {
      session_->handleHttpFrame(startFrame(id, 200));
      body.assign(std::stoul(after("/bytes/")), 'x');
      for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<char>('a' + i % 26);
    } else if (path.starts_with("/error/")) {
      session_->handleHttpFrame(errorFrame(id, after("/error/")));
      seen_.push_back(std::move(r));
      return;
    } else if (path == "/multi") {
      session_->handleHttpFrame(startFrame(id, 200, R"({"X-Multi":["a","b"]})"));
    } else if (path == "/bare") {
      session_->handleHttpFrame(startFrame(id, 200));
    } else {
      session_->handleHttpFrame(startFrame(
          id, 200, R"({"X-Method":[")" + r.method + R"("],"X-Path":[")" + r.path + R"("]})"));
      body = r.body;
    }
    // Pieces that keep each frame under the frame limit.
    for (size_t off = 0; off < body.size(); off += 65536) {
      session_->handleHttpFrame(chunkFrame(id, body.substr(off, 65536)));
    }
    session_->handleHttpFrame(endFrame(id));
    seen_.push_back(std::move(r));
  }

  p2pcore::Session* const session_;
  mutable std::mutex mu_;
  std::map<std::string, SeenRequest> uploads_;
  std::vector<SeenRequest> seen_;
};

// What the scripted dial does for one connect.
struct DialScript {
  base::Error err;  // fail with this, when set
  p2pcore::CandidatePair pair = p2pcore::testing::kDirectPair;
  bool withPairs = true;           // both pairs known, so the path is classified
  bool closeBeforeReturn = false;  // the session ended before the answer
};

inline DialScript dialFails(base::Error err) {
  DialScript d;
  d.err = std::move(err);
  return d;
}
inline DialScript dialOn(const p2pcore::CandidatePair& pair) {
  DialScript d;
  d.pair = pair;
  return d;
}

// What the scripted dial saw.
struct DialCall {
  bool ctxDone = false;
  std::optional<base::Clock::time_point> deadline;
  p2pcore::SessionRequest request;
  p2pcore::SessionTicket ticket;
};

// One dialled session with its device.
struct DialledSession {
  std::shared_ptr<p2pcore::Session> session;
  std::shared_ptr<FakeDevice> device;
};

inline std::string ticketText(const std::string& sessionId, const std::string& token,
                              const std::string& policy = "DIRECT_ONLY") {
  Value t = Value::object({
      {"session_id", sessionId},
      {"stream_id", "stream-1"},
      {"signaling_url", std::string("wss://") + kGatewayHost + "/v1/operator/p2p/stream-1"},
      {"connect_token", "eyJhbGciOiJFUzI1NiJ9." + token + ".c2lnbmF0dXJl"},
      {"connect_expires_at", "2025-01-01T12:00:30Z"},
      {"session_expires_at", "2025-01-01T15:00:00Z"},
      {"transport_policy", policy},
      {"data_path_policy", policy},
      {"protocol_version", "quillop.connectivity.v1"},
  });
  if (policy == "TURN_ONLY") {
    t.set("fallback_from_session_id", "direct-0");
    t.set("fallback_reason", "DIRECT_TIMEOUT");
    t.set("ice_servers",
          Value::array({Value::object(
              {{"urls", Value::array({std::string("turn:") + kIceHost + ":3478?transport=udp"})},
               {"username", "user-1"},
               {"credential", "secret-1"},
               {"expiresAt", "2025-01-01T13:00:00Z"}})}));
  } else {
    t.set("ice_servers",
          Value::array({Value::object(
              {{"urls", Value::array({std::string("stun:") + kIceHost + ":3478"})}})}));
  }
  return base::json::write(t);
}

inline Value bindingDoc(const std::string& policy = "DIRECT_ONLY") {
  Value b = Value::object({
      {"device_id", "device-1"},
      {"application_id", "app-1"},
      {"client_platform", "electron"},
      {"requested_scopes", Value::array({"device:read"})},
      {"purpose", "remote-support"},
      {"profile", policy == "TURN_ONLY" ? "REMOTEOPS_COMPATIBILITY" : "SOVEREIGN_DIRECT_ONLY"},
      {"transport_policy", policy},
  });
  if (policy == "TURN_ONLY") {
    b.set("fallback_from_session_id", "direct-0");
    b.set("fallback_reason", "DIRECT_TIMEOUT");
  }
  return b;
}

inline std::string connectLine(const std::string& ticket, Value binding = bindingDoc(),
                               const std::string& requestId = "r1") {
  return base::json::write(Value::object({{"protocol_version", 1},
                                          {"type", "request"},
                                          {"operation", "connect"},
                                          {"request_id", requestId},
                                          {"binding", std::move(binding)},
                                          {"ticket", ticket}}));
}

// `request` is the JSON text of the request member.
inline std::string requestLine(const std::string& sessionId, const std::string& request,
                               const std::string& requestId = "r1") {
  std::string line = R"({"protocol_version":1,"type":"request","operation":"request",)";
  line += R"("request_id":)" + base::json::write(Value(requestId));
  line += R"(,"session_id":)" + base::json::write(Value(sessionId));
  return line + R"(,"request":)" + request + "}";
}

class SidecarCoreTest : public ::testing::Test {
 protected:
  void SetUp() override { ticket::storeTrustedHosts(kGatewayHost, kIceHost); }
  void TearDown() override { srv->closeAll(); }

  // The server's client of `profile`, with the fixed clock and the scripted dial.
  void script(const std::string& profile) {
    auto client = srv->clients.client(p2pcore::ConnectionProfile(profile));
    ASSERT_TRUE(client.ok()) << client.error().text();
    (*client)->setClock(p2pcore::testing::fixedNow);
    (*client)->dialSession =
        [this, profile](const base::ContextPtr& ctx, const p2pcore::SessionRequest& request,
                        const p2pcore::SessionTicket& ticket) -> base::Result<p2pcore::SessionPtr> {
      calls.push_back({ctx->done(), ctx->deadline(), request, ticket});
      if (next.err) return next.err;
      auto config = p2pcore::testing::completedConfig(
          p2pcore::testing::baseConfig(p2pcore::ConnectionProfile(profile)));
      auto channel = std::make_shared<p2pcore::testing::FakeDataChannel>();
      std::shared_ptr<p2pcore::Session> s;
      if (next.withPairs) {
        s = p2pcore::testing::connectedSession(channel, config, ticket, next.pair);
      } else {
        s = p2pcore::testing::makeSession(config, ticket);
        s->setDataChannel(channel);
        s->update(
            [](p2pcore::Snapshot& snap) { snap.state = p2pcore::ConnectionState::kConnected; }, {});
      }
      auto device = std::make_shared<FakeDevice>(s.get());
      channel->onSend = [device](const std::string& m, size_t) { return device->onMessage(m); };
      if (next.closeBeforeReturn) (void)s->close();
      dialled.push_back({s, device});
      return s;
    };
  }

  void scriptBoth() {
    script("SOVEREIGN_DIRECT_ONLY");
    script("REMOTEOPS_COMPATIBILITY");
  }

  // The answer to `line` as written on the wire; "fatal" for a line without an answer.
  std::string answer(const std::string& line) {
    auto got = sidecar::handle(*srv, line);
    return got.ok() ? sidecar::answerText(*got) : "fatal";
  }

  // Connects a direct session under `sessionId` and checks the answer.
  void connectDirect(const std::string& sessionId, const std::string& token) {
    next = {};
    ASSERT_EQ(answer(connectLine(ticketText(sessionId, token))),
              R"({"operation":"connect","policy":"DIRECT_ONLY","protocol_version":1,)"
              R"("request_id":"r1","selected_path":"DIRECT","session_id":")" +
                  sessionId + R"(","type":"response"})");
  }

 public:
  // The server under test, and the dial script and record the tests set and read.
  std::unique_ptr<sidecar::Server> srv =
      std::make_unique<sidecar::Server>(base::Context::background(), std::chrono::seconds(8));
  DialScript next;
  std::vector<DialCall> calls;
  std::vector<DialledSession> dialled;
};

}  // namespace sidecartest

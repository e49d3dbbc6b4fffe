// The whole pre-network check of one realistic connect line, as the sidecar runs it once per
// connect: decode the envelope, read the connect message and the ticket document, check the
// binding and the tie, validate the ticket (request checks and every policy rule), and
// reserve the connect token. Prints the median time per ticket and each stage's share.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "base/json.h"
#include "p2pcore/client.h"
#include "ticket/binding.h"
#include "ticket/client_cache.h"
#include "ticket/envelope.h"
#include "ticket/trusted_hosts.h"

namespace {

using base::json::Value;
using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;  // distinct tickets per client, so every reservation succeeds
constexpr int kBatches = 400;

std::string rfc3339(std::chrono::system_clock::time_point t) {
  std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S.250Z", &tm);
  return buf;
}

// A TURN fallback ticket of realistic size: a signed token of about 1 KB and two TURN
// servers with UDP, TCP and TLS URLs.
std::string connectLine(int n) {
  auto now = std::chrono::system_clock::now();
  std::string token = "eyJhbGciOiJFUzI1NiIsInR5cCI6IkpXVCJ9." + std::string(900, 'Q') +
                      std::to_string(n) + ".MEUCIQDx3k2" + std::string(80, 'z');
  Value server = Value::object({
      {"urls", Value::array({"turn:turn.quillop.test:3478?transport=udp",
                             "turn:turn.quillop.test:3478?transport=tcp",
                             "turns:turn.quillop.test:5349?transport=tcp"})},
      {"username", "1735732800:device-1"},
      {"credential", "c2VjcmV0LXR1cm4tY3JlZGVudGlhbA=="},
      {"expiresAt", rfc3339(now + std::chrono::hours(1))},
  });
  Value ticket = Value::object({
      {"device_id", "device-7f3a9c"},
      {"application_id", "com.example.console"},
      {"client_platform", "electron"},
      {"session_id", "session-" + std::to_string(n)},
      {"stream_id", "stream-" + std::to_string(n)},
      {"signaling_url", "wss://gw.quillop.test/v1/operator/p2p/stream-" + std::to_string(n)},
      {"connect_token", token},
      {"connect_expires_at", rfc3339(now + std::chrono::seconds(30))},
      {"session_expires_at", rfc3339(now + std::chrono::hours(2))},
      {"ice_servers", Value::array({server, server})},
      {"transport_policy", "TURN_ONLY"},
      {"data_path_policy", "TURN_ONLY"},
      {"protocol_version", "quillop.connectivity.v1"},
      {"fallback_from_session_id", "session-direct-1"},
      {"fallback_reason", "DIRECT_TIMEOUT"},
  });
  Value binding = Value::object({
      {"device_id", "device-7f3a9c"},
      {"application_id", "com.example.console"},
      {"client_platform", "electron"},
      {"requested_scopes", Value::array({"device:read", "device:write", "http.proxy"})},
      {"purpose", "remote-support"},
      {"profile", "REMOTEOPS_COMPATIBILITY"},
      {"transport_policy", "TURN_ONLY"},
      {"fallback_from_session_id", "session-direct-1"},
      {"fallback_reason", "DIRECT_TIMEOUT"},
  });
  return base::json::write(Value::object({
      {"protocol_version", 1},
      {"type", "request"},
      {"operation", "connect"},
      {"request_id", "r-" + std::to_string(n)},
      {"binding", binding},
      {"ticket", base::json::write(ticket)},
  }));
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  ticket::storeTrustedHosts("gw.quillop.test", "turn.quillop.test");
  std::vector<std::string> lines;
  for (int i = 0; i < kBatch; ++i) lines.push_back(connectLine(i));

  std::vector<double> total, read, validate, reserve;
  for (int b = 0; b < kBatches; ++b) {
    // A fresh client per batch: its replay table starts empty, as in a quiet process.
    ticket::ClientCache cache(std::chrono::nanoseconds(0));
    auto client = cache.client("REMOTEOPS_COMPATIBILITY").value();
    Clock::duration tRead{}, tValidate{}, tReserve{};
    for (const std::string& line : lines) {
      auto t0 = Clock::now();
      auto decoded = ticket::decodeEnvelope(line);
      auto input = ticket::prepareConnect(decoded.value().doc);
      auto t1 = Clock::now();
      if (base::Error e = client->checkConnectTicket(input->request, input->ticket)) {
        std::fprintf(stderr, "ticket refused: %s\n", e.text().c_str());
        return 1;
      }
      auto t2 = Clock::now();
      if (base::Error e = client->reserveConnectToken(input->ticket.connectToken,
                                                      input->ticket.connectExpiresAt)) {
        std::fprintf(stderr, "reservation refused: %s\n", e.text().c_str());
        return 1;
      }
      auto t3 = Clock::now();
      tRead += t1 - t0;
      tValidate += t2 - t1;
      tReserve += t3 - t2;
    }
    auto us = [](Clock::duration d) {
      return std::chrono::duration<double, std::micro>(d).count() / kBatch;
    };
    read.push_back(us(tRead));
    validate.push_back(us(tValidate));
    reserve.push_back(us(tReserve));
    total.push_back(us(tRead + tValidate + tReserve));
  }
  std::printf("pre-network check of one ticket (%zu-byte line): %.1f us median\n", lines[0].size(),
              median(total));
  std::printf("  read and decode %.1f us, validate %.1f us, reserve %.1f us\n", median(read),
              median(validate), median(reserve));
  return 0;
}

#include "ticket/ticket_wire.h"

#include <gtest/gtest.h>

#include <chrono>

#include "ticket/binding.h"

namespace ticket {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

p2pcore::Time at(int y, unsigned m, unsigned d, hours h, minutes min, seconds s,
                 nanoseconds frac = 0ns) {
  return sys_days{year{y} / m / d} + h + min + s + frac;
}

TEST(RFC3339, AcceptsFractionsAndOffsets) {
  const struct {
    const char* text;
    p2pcore::Time want;
  } cases[] = {
      {"2025-01-01T12:00:00Z", at(2025, 1, 1, 12h, 0min, 0s)},
      {"2025-01-01T20:00:00.250+08:00", at(2025, 1, 1, 12h, 0min, 0s, 250ms)},
      {"2025-01-01T05:30:00-06:30", at(2025, 1, 1, 12h, 0min, 0s)},
      {"2024-02-29T23:59:59.123456789Z", at(2024, 2, 29, 23h, 59min, 59s, 123456789ns)},
      {"2024-02-29T23:59:59.1234567891Z", at(2024, 2, 29, 23h, 59min, 59s, 123456789ns)},
      {"2025-06-30T00:00:00.5Z", at(2025, 6, 30, 0h, 0min, 0s, 500ms)},
      {"2025-01-01T00:00:00+00:00", at(2025, 1, 1, 0h, 0min, 0s)},
      {"1970-01-01T00:00:00Z", p2pcore::Time{}},  // the epoch is an instant, not "not set"
  };
  for (const auto& c : cases) {
    auto t = parseRfc3339(c.text);
    ASSERT_TRUE(t.ok()) << c.text;
    EXPECT_EQ(*t, c.want) << c.text;
    EXPECT_FALSE(p2pcore::isZero(*t)) << c.text;
  }
}

TEST(RFC3339, ClampsInstantsOutsideTheClockWithoutReachingZero) {
  auto early = parseRfc3339("0001-01-01T00:00:00Z");
  auto late = parseRfc3339("9999-12-31T23:59:59Z");
  ASSERT_TRUE(early.ok() && late.ok());
  EXPECT_FALSE(p2pcore::isZero(*early));
  EXPECT_LT(*early, at(1700, 1, 1, 0h, 0min, 0s));
  EXPECT_EQ(*late, p2pcore::Time::max());
}

TEST(RFC3339, RefusesOtherShapes) {
  const char* cases[] = {
      "2025-01-01 12:00:00",       "2025-01-01T12:00:00",
      "2025-01-01 12:00:00Z",      "2025-01-01t12:00:00Z",
      "2025-01-01T12:00:00z",      "2025-1-01T12:00:00Z",
      "2025-13-01T12:00:00Z",      "2025-02-29T12:00:00Z",
      "2025-01-32T12:00:00Z",      "2025-01-01T24:00:00Z",
      "2025-01-01T12:60:00Z",      "2025-01-01T12:00:60Z",
      "2025-01-01T12:00:00.Z",     "2025-01-01T12:00:00+0800",
      "2025-01-01T12:00:00+24:00", "2025-01-01T12:00:00+08",
      "2025-01-01T12:00:00Z ",     " 2025-01-01T12:00:00Z",
      "20250101T120000Z",          "",
      "+2025-01-01T12:00:00Z",
  };
  for (const char* c : cases) EXPECT_FALSE(parseRfc3339(c).ok()) << c;
}

TEST(TicketWire, SnakeCaseAndCamelCaseKeys) {
  const char* snake = R"({
    "device_id":"d","application_id":"a","client_platform":"electron","session_id":"s",
    "stream_id":"st","signaling_url":"wss://g/","connect_token":"t.t.t",
    "connect_expires_at":"2025-01-01T12:00:30Z","session_expires_at":"2025-01-01T15:00:00Z",
    "ice_servers":[{"urls":["turn:t"],"username":"u","credential":"c",
                    "expiresAt":"2025-01-01T13:00:00Z"}],
    "transport_policy":"TURN_ONLY","data_path_policy":"TURN_ONLY",
    "protocol_version":"quillop.connectivity.v1","fallback_from_session_id":"f",
    "fallback_reason":"ICE_FAILED"})";
  const char* camel = R"({
    "deviceId":"d","applicationId":"a","clientPlatform":"electron","sessionId":"s",
    "streamId":"st","signalingUrl":"wss://g/","connectToken":"t.t.t",
    "connectExpiresAt":"2025-01-01T12:00:30Z","sessionExpiresAt":"2025-01-01T15:00:00Z",
    "iceServers":[{"URLS":["turn:t"],"UserName":"u","CREDENTIAL":"c",
                   "EXPIRESAT":"2025-01-01T13:00:00Z"}],
    "transportPolicy":"TURN_ONLY","dataPathPolicy":"TURN_ONLY",
    "protocolVersion":"quillop.connectivity.v1","fallbackFromSessionId":"f",
    "fallbackReason":"ICE_FAILED"})";
  for (const char* text : {snake, camel}) {
    auto t = readTicket(text);
    ASSERT_TRUE(t.ok()) << t.error().text();
    EXPECT_EQ(t->deviceId, "d");
    EXPECT_EQ(t->applicationId, "a");
    EXPECT_EQ(t->clientPlatform, "electron");
    EXPECT_EQ(t->sessionId, "s");
    EXPECT_EQ(t->streamId, "st");
    EXPECT_EQ(t->signalingUrl, "wss://g/");
    EXPECT_EQ(t->connectToken, "t.t.t");
    EXPECT_EQ(t->connectExpiresAt, at(2025, 1, 1, 12h, 0min, 30s));
    EXPECT_EQ(t->sessionExpiresAt, at(2025, 1, 1, 15h, 0min, 0s));
    ASSERT_EQ(t->iceServers.size(), 1u);
    EXPECT_EQ(t->iceServers[0].urls, std::vector<std::string>{"turn:t"});
    EXPECT_EQ(t->iceServers[0].username, "u");
    EXPECT_EQ(t->iceServers[0].credential, "c");
    EXPECT_EQ(t->iceServers[0].expiresAt, at(2025, 1, 1, 13h, 0min, 0s));
    EXPECT_EQ(t->transportPolicy, "TURN_ONLY");
    EXPECT_EQ(t->dataPathPolicy, "TURN_ONLY");
    EXPECT_EQ(t->protocolVersion, "quillop.connectivity.v1");
    EXPECT_EQ(t->fallbackFromSessionId, "f");
    EXPECT_EQ(t->fallbackReason, "ICE_FAILED");
  }
}

TEST(TicketWire, PrecedenceAndKinds) {
  const struct {
    const char* name;
    const char* text;
    bool ok;
    std::function<void(const TicketWire&)> check;
  } cases[] = {
      {"first key wins; a lower key is not read", R"({"session_id":"a","sessionId":5})", true,
       [](const TicketWire& t) { EXPECT_EQ(t.sessionId, "a"); }},
      {"order in the document does not matter", R"({"sessionId":"b","session_id":"a"})", true,
       [](const TicketWire& t) { EXPECT_EQ(t.sessionId, "a"); }},
      {"only camel key with a number", R"({"sessionId":5})", false, nullptr},
      {"repeated key: last wins", R"({"session_id":"a","session_id":"b"})", true,
       [](const TicketWire& t) { EXPECT_EQ(t.sessionId, "b"); }},
      {"alternate keys",
       R"({"token":"x.y.z","gatewayUrl":"wss://g/","connectBefore":"2025-01-01T12:00:30Z","expiresAt":"2025-01-01T15:00:00Z"})",
       true,
       [](const TicketWire& t) {
         EXPECT_EQ(t.connectToken, "x.y.z");
         EXPECT_EQ(t.signalingUrl, "wss://g/");
         EXPECT_EQ(t.connectExpiresAt, at(2025, 1, 1, 12h, 0min, 30s));
         EXPECT_EQ(t.sessionExpiresAt, at(2025, 1, 1, 15h, 0min, 0s));
       }},
      {"signaling key precedence", R"({"gatewayUrl":"c","signalingUrl":"b","signaling_url":"a"})",
       true, [](const TicketWire& t) { EXPECT_EQ(t.signalingUrl, "a"); }},
      {"token precedence", R"({"token":"c","connectToken":"b"})", true,
       [](const TicketWire& t) { EXPECT_EQ(t.connectToken, "b"); }},
      {"keys are case-sensitive", R"({"SESSION_ID":"a","Session_Id":"b"})", true,
       [](const TicketWire& t) { EXPECT_TRUE(t.sessionId.empty()); }},
      {"null leaves fields empty",
       R"({"session_id":null,"connect_expires_at":null,"ice_servers":null})", true,
       [](const TicketWire& t) {
         EXPECT_TRUE(t.sessionId.empty());
         EXPECT_TRUE(p2pcore::isZero(t.connectExpiresAt));
         EXPECT_TRUE(t.iceServers.empty());
       }},
      {"null ticket", "null", true,
       [](const TicketWire& t) { EXPECT_TRUE(t.transportPolicy.empty()); }},
      {"ICE server expires_at is ignored",
       R"({"ice_servers":[{"urls":["stun:s"],"expires_at":"2025-01-01T13:00:00Z"}]})", true,
       [](const TicketWire& t) {
         ASSERT_EQ(t.iceServers.size(), 1u);
         EXPECT_TRUE(p2pcore::isZero(t.iceServers[0].expiresAt));
       }},
      {"unknown members ignored", R"({"relay_only":true,"x":{"y":[1]}})", true, nullptr},
      {"time with a space", R"({"connect_expires_at":"2025-01-01 12:00:30"})", false, nullptr},
      {"time as a number", R"({"connectExpiresAt":1735732830})", false, nullptr},
      {"ICE servers not an array", R"({"ice_servers":{"urls":["stun:s"]}})", false, nullptr},
      {"ICE server URLs not strings", R"({"ice_servers":[{"urls":[1]}]})", false, nullptr},
      {"ICE server expiry not a time", R"({"ice_servers":[{"expiresAt":"soon"}]})", false, nullptr},
      {"string field as object", R"({"stream_id":{}})", false, nullptr},
      {"an array", "[]", false, nullptr},
      {"a string", R"("ticket")", false, nullptr},
      {"trailing text", R"({} x)", false, nullptr},
      {"empty text", "", false, nullptr},
  };
  for (const auto& c : cases) {
    auto t = readTicket(c.text);
    ASSERT_EQ(t.ok(), c.ok) << c.name;
    if (c.ok && c.check) c.check(*t);
  }
}

TEST(TicketWire, CoreTakesIdentityFromTheBindingOnlyWhenEmpty) {
  Binding b;
  b.deviceId = "bd";
  b.applicationId = "ba";
  b.clientPlatform = "electron";
  TicketWire empty;
  empty.sessionId = "s";
  empty.connectToken = "t";
  p2pcore::SessionTicket t = empty.core(b);
  EXPECT_EQ(t.deviceId, "bd");
  EXPECT_EQ(t.applicationId, "ba");
  EXPECT_EQ(t.clientPlatform, "electron");
  EXPECT_EQ(t.sessionId, "s");
  EXPECT_EQ(t.connectToken, "t");
  EXPECT_FALSE(t.relayOnly);

  TicketWire own;
  own.deviceId = "td";
  own.applicationId = "ta";
  own.clientPlatform = "uni_native";
  t = own.core(b);
  EXPECT_EQ(t.deviceId, "td");
  EXPECT_EQ(t.applicationId, "ta");
  EXPECT_EQ(t.clientPlatform, "uni_native");
}

}  // namespace
}  // namespace ticket

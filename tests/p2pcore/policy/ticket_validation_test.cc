/*
 * Tests validateSessionTicket through a client built from each case's config, with its clock
 * pinned to fixedNow so expiry rules are exact. Each case starts from a Direct or TURN request and
 * ticket pair that passes unchanged, applies one edit, and expects either acceptance or a code
 * plus cause text. Cases that apply two faults at once fix the check order: request before ticket,
 * binding before relay-only, fallback before sizes, sizes before expiry, expiry before URL, URL
 * trust before token shape, and the ICE configuration check after the per-URL rules.
 */
#include "p2pcore/policy/ticket_validation.h"

#include <gtest/gtest.h>

#include <functional>

#include "p2pcore/client.h"
#include "tests/p2pcore/fixtures.h"

namespace p2pcore {
namespace {

using namespace std::chrono_literals;
using testing::CodeCause;
using testing::fixedNow;

// Config is part of the input because its profile and trusted ICE hosts change the outcome.
struct Input {
  Config config = testing::baseConfig();
  SessionRequest request;
  SessionTicket ticket;
};

// Both builders return a pair that FixturesPass shows is accepted, so a case's edit alone causes
// the expected refusal.
Input direct() {
  return {testing::baseConfig(), testing::directRequest(), testing::directTicket()};
}
Input turn() {
  return {testing::baseConfig(), testing::turnRequest(), testing::turnTicket()};
}

// A fresh client per call makes config edits take effect and shares no state between cases. If
// newClient fails, the EXPECT records the failure and an empty CodeCause is returned, which the
// caller would otherwise read as acceptance.
CodeCause validate(const Input& in) {
  auto client = newClient(in.config);
  EXPECT_TRUE(client.ok()) << client.error().text();
  if (!client.ok()) return {};
  (*client)->setClock(fixedNow);
  return testing::codeCause((*client)->validateSessionTicket(in.request, in.ticket));
}

// A row applies change to the result of base. The code field is overridden only by the
// request-field rows, which use kSdkRequestInvalid.
struct Case {
  const char* name;
  std::function<Input()> base;
  std::function<void(Input&)> change;
  const char* cause;  // nullptr: accepted
  std::string_view code = kSdkInvalidSession;
};

// CodeCause{} stands for acceptance, so an accepted row compares against it and a refused row
// against its code paired with its cause.
void runCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    Input in = c.base();
    c.change(in);
    CodeCause got = validate(in);
    if (c.cause == nullptr) {
      EXPECT_EQ(got, CodeCause{}) << c.name;
    } else {
      EXPECT_EQ(got, (CodeCause{std::string(c.code), c.cause})) << c.name;
    }
  }
}

void setUrl(Input& in, std::string url) {
  in.ticket.signalingUrl = std::move(url);
}
// Changing the stream alone would break the URL binding, so the URL is rebuilt as the accepted
// prefix plus the raw stream ID. No escaping is applied, which the slash and punctuation rows rely
// on.
void setStream(Input& in, std::string stream) {
  in.ticket.streamId = stream;
  in.ticket.signalingUrl = "wss://gw.quillop.test/v1/operator/p2p/" + stream;
}

TEST(ValidateSessionTicket, FixturesPass) {
  EXPECT_EQ(validate(direct()), CodeCause{});
  EXPECT_EQ(validate(turn()), CodeCause{});
}

TEST(ValidateSessionTicket, RequestChecksComeFirst) {
  runCases({
      {"blank device", direct, [](Input& in) { in.request.deviceId = " \t"; },
       "device ID and application ID are required", kSdkRequestInvalid},
      {"empty application", direct, [](Input& in) { in.request.applicationId = ""; },
       "device ID and application ID are required", kSdkRequestInvalid},
      {"capitalised platform", direct, [](Input& in) { in.request.clientPlatform = "Electron"; },
       "client platform is required and unsupported", kSdkRequestInvalid},
      {"identity before platform", direct,
       [](Input& in) {
         // With both identity and platform empty, the identity cause is the one reported.
         in.request.deviceId = "";
         in.request.clientPlatform = "";
       },
       "device ID and application ID are required", kSdkRequestInvalid},
      {"platform before ticket rules", direct,
       [](Input& in) {
         // 'web' is refused as a request platform, and that refusal comes before the empty connect
         // token is noticed.
         in.request.clientPlatform = "web";
         in.ticket.connectToken = "";
       },
       "client platform is required and unsupported", kSdkRequestInvalid},
  });
}

// Paired rows show the order. The request policy must be set and upper case. Next, the ticket
// platform must be supported and equal to the request's. Next, device, application, session,
// stream and token must be present and match exactly, case and trailing space included. Then
// relay-only is refused, then the protocol version and data-path policy are checked together, and
// last the sovereign profile takes only Direct tickets.
TEST(ValidateSessionTicket, BindingRules) {
  runCases({
      {"no request policy", direct, [](Input& in) { in.request.transportPolicy = ""; },
       "transport policy is required"},
      {"lower-case request policy", direct,
       [](Input& in) { in.request.transportPolicy = "direct_only"; },
       "transport policy is required"},
      {"policy before platform mismatch", direct,
       [](Input& in) {
         in.request.transportPolicy = "";
         in.ticket.clientPlatform = "uni_native";
       },
       "transport policy is required"},
      {"platform mismatch", direct, [](Input& in) { in.ticket.clientPlatform = "uni_native"; },
       "client platform is unsupported or mismatched"},
      {"ticket platform invalid", direct, [](Input& in) { in.ticket.clientPlatform = ""; },
       "client platform is unsupported or mismatched"},
      {"both uni_native", direct,
       [](Input& in) {
         // Matching platforms other than the fixture's still pass, so the rule is equality plus a
         // supported value.
         in.request.clientPlatform = "uni_native";
         in.ticket.clientPlatform = "uni_native";
       },
       nullptr},
      {"platform before binding", direct,
       [](Input& in) {
         in.ticket.clientPlatform = "uni_native";
         in.ticket.deviceId = "other";
       },
       "client platform is unsupported or mismatched"},
      {"device differs", direct, [](Input& in) { in.ticket.deviceId = "device-2"; },
       "ticket binding is incomplete or mismatched"},
      {"device differs in case", direct, [](Input& in) { in.ticket.deviceId = "DEVICE-1"; },
       "ticket binding is incomplete or mismatched"},
      {"application differs", direct, [](Input& in) { in.ticket.applicationId = "app-1 "; },
       "ticket binding is incomplete or mismatched"},
      {"no session ID", direct, [](Input& in) { in.ticket.sessionId = ""; },
       "ticket binding is incomplete or mismatched"},
      {"no stream ID", direct, [](Input& in) { in.ticket.streamId = ""; },
       "ticket binding is incomplete or mismatched"},
      {"no connect token", direct, [](Input& in) { in.ticket.connectToken = ""; },
       "ticket binding is incomplete or mismatched"},
      {"ticket policy differs", turn,
       [](Input& in) { in.ticket.transportPolicy = TransportPolicy::kDirectOnly; },
       "ticket binding is incomplete or mismatched"},
      {"fallback session differs", turn, [](Input& in) { in.ticket.fallbackFromSessionId = "x"; },
       "ticket binding is incomplete or mismatched"},
      {"fallback reason differs", turn,
       [](Input& in) { in.ticket.fallbackReason = FallbackReason::kIceFailed; },
       "ticket binding is incomplete or mismatched"},
      {"binding before relay-only", direct,
       [](Input& in) {
         // An empty session ID combined with relay-only reports the binding fault first.
         in.ticket.sessionId = "";
         in.ticket.relayOnly = true;
       },
       "ticket binding is incomplete or mismatched"},
      {"relay-only", direct, [](Input& in) { in.ticket.relayOnly = true; },
       "legacy relay-only tickets are not accepted"},
      {"protocol version without data-path policy", direct,
       [](Input& in) { in.ticket.dataPathPolicy = ""; },
       "connectivity ticket policy binding is invalid"},
      {"data-path policy without protocol version", direct,
       [](Input& in) { in.ticket.protocolVersion = ""; },
       "connectivity ticket policy binding is invalid"},
      {"neither data-path policy nor protocol version", direct,
       [](Input& in) {
         // Clearing both policy fields is accepted: they must be set together or left empty
         // together.
         in.ticket.protocolVersion = "";
         in.ticket.dataPathPolicy = "";
       },
       nullptr},
      {"data-path policy differs", direct,
       [](Input& in) { in.ticket.dataPathPolicy = TransportPolicy::kTurnOnly; },
       "connectivity ticket policy binding is invalid"},
      {"other protocol version", direct,
       [](Input& in) { in.ticket.protocolVersion = "quillop.connectivity.v2"; },
       "connectivity ticket policy binding is invalid"},
      {"relay-only before policy binding", direct,
       [](Input& in) {
         in.ticket.relayOnly = true;
         // Protocol version 'x' would fail the policy binding, yet the relay-only refusal is the
         // one reported.
         in.ticket.protocolVersion = "x";
       },
       "legacy relay-only tickets are not accepted"},
      {"TURN ticket under the sovereign profile", turn,
       [](Input& in) { in.config.profile = ConnectionProfile::kSovereignDirectOnly; },
       "SOVEREIGN_DIRECT_ONLY accepts only Direct tickets"},
      {"policy binding before profile", turn,
       [](Input& in) {
         // A TURN ticket under the sovereign profile with an empty protocol version reports the
         // policy binding, so that check precedes the profile check.
         in.config.profile = ConnectionProfile::kSovereignDirectOnly;
         in.ticket.protocolVersion = "";
       },
       "connectivity ticket policy binding is invalid"},
      {"Direct ticket under the sovereign profile", direct,
       [](Input& in) { in.config.profile = ConnectionProfile::kSovereignDirectOnly; }, nullptr},
  });
}

// A TURN ticket needs a failed-session ID of 1 to 128 bytes that does not name its own session,
// and a recognised reason: ICE_FAILED passes, while TIMEOUT and empty fail. A Direct ticket must
// leave both fields empty.
TEST(ValidateSessionTicket, FallbackBinding) {
  auto fallback = [](std::string id, std::string reason) {
    return [id, reason](Input& in) {
      // Chained assignment gives request and ticket the same values, so the binding check passes
      // and only the fallback rules decide.
      in.request.fallbackFromSessionId = in.ticket.fallbackFromSessionId = id;
      in.request.fallbackReason = in.ticket.fallbackReason = reason;
    };
  };
  runCases({
      {"TURN names itself", turn, fallback("session-1", "DIRECT_TIMEOUT"),
       "TURN fallback binding is invalid"},
      {"TURN without failed session", turn, fallback("", "DIRECT_TIMEOUT"),
       "TURN fallback binding is invalid"},
      {"TURN failed session of 128 bytes", turn, fallback(std::string(128, 's'), "ICE_FAILED"),
       nullptr},
      {"TURN failed session of 129 bytes", turn, fallback(std::string(129, 's'), "ICE_FAILED"),
       "TURN fallback binding is invalid"},
      {"TURN without reason", turn, fallback("s0", ""), "TURN fallback binding is invalid"},
      {"TURN with other reason", turn, fallback("s0", "TIMEOUT"),
       "TURN fallback binding is invalid"},
      {"Direct with failed session", direct, fallback("s0", ""),
       "Direct ticket cannot contain fallback binding"},
      {"Direct with reason", direct, fallback("", "DIRECT_TIMEOUT"),
       "Direct ticket cannot contain fallback binding"},
      {"fallback before sizes",
       [fallback] {
         // The base carries two faults, a 9000-byte token over its size limit and a self-naming
         // fallback, and change does nothing. The fallback cause wins.
         Input in = turn();
         fallback("session-1", "DIRECT_TIMEOUT")(in);
         in.ticket.connectToken = std::string(9000, 'a');
         return in;
       },
       [](Input&) {}, "TURN fallback binding is invalid"},
  });
}

// Limits are inclusive byte counts: device 256, application 128, session and stream 128, connect
// token 8192, signalling URL 2048. In the token rows, 'a.' plus 8188 letters plus '.c' is exactly
// 8192 bytes.
TEST(ValidateSessionTicket, SizeLimits) {
  // Both request and ticket get the value, so binding still matches and only the size limit
  // applies.
  auto device = [](size_t n) {
    return [n](Input& in) { in.request.deviceId = in.ticket.deviceId = std::string(n, 'd'); };
  };
  auto application = [](size_t n) {
    return [n](Input& in) {
      in.request.applicationId = in.ticket.applicationId = std::string(n, 'a');
    };
  };
  const std::string token128 = std::string(128, 'x');
  runCases({
      {"device 256", direct, device(256), nullptr},
      {"device 257", direct, device(257), "ticket field exceeds its size limit"},
      {"application 128", direct, application(128), nullptr},
      {"application 129", direct, application(129), "ticket field exceeds its size limit"},
      {"session 128", direct, [](Input& in) { in.ticket.sessionId = std::string(128, 's'); },
       nullptr},
      {"session 129", direct, [](Input& in) { in.ticket.sessionId = std::string(129, 's'); },
       "ticket field exceeds its size limit"},
      {"stream 128", direct, [](Input& in) { setStream(in, std::string(128, 'x')); }, nullptr},
      {"stream 129", direct, [](Input& in) { setStream(in, std::string(129, 'x')); },
       "ticket field exceeds its size limit"},
      {"token 8192", direct,
       [](Input& in) { in.ticket.connectToken = "a." + std::string(8188, 'b') + ".c"; }, nullptr},
      {"token 8193", direct,
       [](Input& in) { in.ticket.connectToken = "a." + std::string(8189, 'b') + ".c"; },
       "ticket field exceeds its size limit"},
      {"signaling URL 2048", direct,
       [](Input& in) {
         std::string prefix = "wss://gw.quillop.test/v1/operator/p2p/";
         // At exactly 2048 bytes the URL passes the size rule. The filler replaces the stream ID,
         // though, so the failure moves on to the stream binding.
         in.ticket.signalingUrl = prefix + std::string(2048 - prefix.size(), 'u');
       },
       "signaling URL is not bound to stream ID"},
      {"signaling URL 2049", direct,
       [](Input& in) {
         std::string prefix = "wss://gw.quillop.test/v1/operator/p2p/";
         in.ticket.signalingUrl = prefix + std::string(2049 - prefix.size(), 'u');
       },
       "ticket field exceeds its size limit"},
      {"sizes before expiry", direct,
       [](Input& in) {
         // An oversized session ID together with an unset connect expiry reports the size fault.
         in.ticket.sessionId = std::string(129, 's');
         in.ticket.connectExpiresAt = kZeroTime;
       },
       "ticket field exceeds its size limit"},
  });
}

// Connect expiry must be strictly after now and at most 35 s ahead. Session expiry must be
// strictly after connect expiry and at most 4 h from now, not from connect expiry: with connect at
// now + 30s, now + 4h passes and one nanosecond more fails. kZeroTime in either field is refused.
TEST(ValidateSessionTicket, ExpiryBoundaries) {
  auto times = [](Time connect, Time session) {
    return [connect, session](Input& in) {
      in.ticket.connectExpiresAt = connect;
      in.ticket.sessionExpiresAt = session;
    };
  };
  const Time now = fixedNow();
  const auto ns = std::chrono::nanoseconds(1);
  runCases({
      {"30 s and 3 h", direct, times(now + 30s, now + 3h), nullptr},
      {"35 s exactly", direct, times(now + 35s, now + 3h), nullptr},
      {"35 s and 1 ns", direct, times(now + 35s + ns, now + 3h), "ticket expiry is invalid"},
      {"36 s", direct, times(now + 36s, now + 3h), "ticket expiry is invalid"},
      {"connect expiry is now", direct, times(now, now + 3h), "ticket expiry is invalid"},
      {"connect expiry 1 ns ahead", direct, times(now + ns, now + 3h), nullptr},
      {"connect expiry passed", direct, times(now - 1s, now + 3h), "ticket expiry is invalid"},
      {"session expiry equals connect expiry", direct, times(now + 30s, now + 30s),
       "ticket expiry is invalid"},
      {"session expiry before connect expiry", direct, times(now + 30s, now + 20s),
       "ticket expiry is invalid"},
      {"session 1 ns after connect", direct, times(now + 30s, now + 30s + ns), nullptr},
      {"4 h exactly", direct, times(now + 30s, now + 4h), nullptr},
      {"4 h and 1 ns", direct, times(now + 30s, now + 4h + ns), "ticket expiry is invalid"},
      {"connect expiry not set", direct, times(kZeroTime, now + 3h), "ticket expiry is invalid"},
      {"session expiry not set", direct, times(now + 30s, kZeroTime), "ticket expiry is invalid"},
      {"expiry before URL", direct,
       [&](Input& in) {
         // An over-long connect expiry combined with a plain ws URL to a private address still
         // reports expiry, so expiry is checked before the URL.
         times(now + 36s, now + 3h)(in);
         setUrl(in, "ws://10.0.0.1/");
       },
       "ticket expiry is invalid"},
  });
}

// Parse faults report 'signaling URL is invalid'. These include a non-empty query or fragment, any
// user info (even empty), an empty host, a non-numeric port, a bad percent escape, or no scheme.
// Paired rows then show the order: scheme wss (any case), then port empty or exactly 443, then a
// non-private host, then a trusted host. 0443 is refused although it equals 443 as a number.
// Escaped and zoned hosts are decoded before the private test.
TEST(ValidateSessionTicket, SignalingEndpoint) {
  const std::string path = "/v1/operator/p2p/stream-1";
  auto url = [](std::string u) { return [u](Input& in) { setUrl(in, u); }; };
  runCases({
      {"query", direct, url("wss://gw.quillop.test" + path + "?a=1"), "signaling URL is invalid"},
      {"empty query", direct, url("wss://gw.quillop.test" + path + "?"), nullptr},
      {"fragment", direct, url("wss://gw.quillop.test" + path + "#f"), "signaling URL is invalid"},
      {"empty fragment", direct, url("wss://gw.quillop.test" + path + "#"), nullptr},
      {"user information", direct, url("wss://u:p@gw.quillop.test" + path),
       "signaling URL is invalid"},
      {"empty user information", direct, url("wss://@gw.quillop.test" + path),
       "signaling URL is invalid"},
      {"empty host", direct, url("wss://" + path), "signaling URL is invalid"},
      {"no authority", direct, url("wss:" + path), "signaling URL is invalid"},
      {"port with letters", direct, url("wss://gw.quillop.test:44a" + path),
       "signaling URL is invalid"},
      {"bad escape", direct, url("wss://gw.quillop.test/v1/operator/p2p/stream%2"),
       "signaling URL is invalid"},
      {"not a URL", direct, url("gw.quillop.test" + path), "signaling URL is invalid"},
      {"https", direct, url("https://gw.quillop.test" + path), "signaling URL must use wss"},
      {"ws", direct, url("ws://gw.quillop.test" + path), "signaling URL must use wss"},
      {"WSS in capitals", direct, url("WSS://gw.quillop.test" + path), nullptr},
      {"explicit 443", direct, url("wss://gw.quillop.test:443" + path), nullptr},
      {"empty port", direct, url("wss://gw.quillop.test:" + path), nullptr},
      {"8443", direct, url("wss://gw.quillop.test:8443" + path),
       "signaling URL must use the default TLS port"},
      {"0443", direct, url("wss://gw.quillop.test:0443" + path),
       "signaling URL must use the default TLS port"},
      {"scheme before port", direct, url("ws://gw.quillop.test:80" + path),
       "signaling URL must use wss"},
      {"IPv6 loopback", direct, url("wss://[::1]" + path), "signaling endpoint is not public"},
      {"IPv4 private", direct, url("wss://192.168.1.1:443" + path),
       "signaling endpoint is not public"},
      {"local name", direct, url("wss://gateway.local" + path), "signaling endpoint is not public"},
      {"zoned link-local literal", direct, url("wss://[fe80::1%25eth0]" + path),
       "signaling endpoint is not public"},
      {"IPv4-mapped private literal", direct, url("wss://[::ffff:192.168.0.1]:443" + path),
       "signaling endpoint is not public"},
      {"escaped private address", direct, url("wss://%31%30.0.0.1" + path),
       "signaling endpoint is not public"},
      {"port before public", direct, url("wss://127.0.0.1:8443" + path),
       "signaling URL must use the default TLS port"},
      {"untrusted", direct, url("wss://gw2.quillop.test" + path), "signaling host is not trusted"},
      {"public IP untrusted", direct, url("wss://203.0.113.10" + path),
       "signaling host is not trusted"},
      {"capitals and trailing dot", direct, url("wss://GW.Quillop.TEST." + path), nullptr},
      {"trust before token", direct,
       [&](Input& in) {
         // An untrusted host with a two-part token reports trust, so the host check runs before
         // the token shape.
         setUrl(in, "wss://evil.example" + path);
         in.ticket.connectToken = "a.b";
       },
       "signaling host is not trusted"},
  });
}

// A valid token is three non-empty dot-separated parts made of ASCII letters, digits, '-' and '_'.
// Each row is checked both directly and through validateSessionTicket, so the two must agree.
TEST(ValidateSessionTicket, ConnectTokenShape) {
  const struct {
    const char* token;
    bool valid;
  } tokens[] = {
      {"a.b.c", true},    {"A-z_0.9.x", true}, {"a.b", false},          {"a.b.c.d", false},
      {"a..c", false},    {".a.b", false},     {"a.b.", false},         {"a.b.c+", false},
      {"a/b.c.d", false}, {"a.b.c=", false},   {"a.b.\xc3\xa9", false}, {"a. b.c", false},
      {"..", false},
  };
  for (const auto& t : tokens) {
    EXPECT_EQ(validConnectToken(t.token), t.valid) << t.token;
    Input in = direct();
    in.ticket.connectToken = t.token;
    const CodeCause want =
        t.valid ? CodeCause{} : CodeCause{"SDK_INVALID_SESSION", "connect token format is invalid"};
    EXPECT_EQ(validate(in), want) << t.token;
  }
}

// The path must be /v1/operator/p2p/ followed by the stream ID, compared after percent-decoding.
// Thus %2D matches '-', and an escaped slash passes the prefix test. A trailing or doubled slash,
// another prefix, or a space in the stream ID is a path fault. An empty path, or a last element
// that differs from the stream ID, reports the binding fault; 'a/b' fails because its last element
// is 'b'.
TEST(ValidateSessionTicket, SignalingPath) {
  const std::string host = "wss://gw.quillop.test";
  // The inner lambda holds the whole URL by value, so it keeps no reference to host.
  auto url = [&](std::string p) { return [u = host + p](Input& in) { setUrl(in, u); }; };
  runCases({
      {"trailing slash", direct, url("/v1/operator/p2p/stream-1/"), "signaling path is invalid"},
      {"other stream", direct, url("/v1/operator/p2p/stream-2"),
       "signaling URL is not bound to stream ID"},
      {"empty path", direct, url(""), "signaling URL is not bound to stream ID"},
      {"other prefix", direct, url("/v2/operator/p2p/stream-1"), "signaling path is invalid"},
      {"stream only", direct, url("/stream-1"), "signaling path is invalid"},
      {"doubled slash", direct, url("/v1/operator//p2p/stream-1"), "signaling path is invalid"},
      {"escaped letters decode to the stream", direct, url("/v1/operator/p2p/stream%2D1"), nullptr},
      {"escaped slash", direct, url("/v1/operator%2Fp2p/stream-1"), nullptr},
      {"stream with a space, escaped", direct,
       [&](Input& in) {
         in.ticket.streamId = "stream 1";
         setUrl(in, host + "/v1/operator/p2p/stream%201");
       },
       "signaling path is invalid"},
      {"stream with a space, raw", direct,
       [&](Input& in) {
         in.ticket.streamId = "stream 1";
         setUrl(in, host + "/v1/operator/p2p/stream 1");
       },
       "signaling path is invalid"},
      {"stream with safe punctuation", direct, [](Input& in) { setStream(in, "s~$&+:=@._-1"); },
       nullptr},
      {"stream with a slash", direct, [](Input& in) { setStream(in, "a/b"); },
       "signaling URL is not bound to stream ID"},
  });
}

// A ticket may hold at most 8 servers, and a single server may hold 16 URLs but not 17. Each URL's
// host must parse, then be trusted, then be public, and error texts carry the host as written
// without brackets. Direct tickets take no TURN URLs and no credentials. TURN tickets take only
// lower-case turn URLs with credentials. An expiry is allowed only on TURN servers and must fall
// after connect expiry, and an unset expiry passes. Servers are checked one at a time, so the
// first server's fault wins over a later server's earlier-stage fault.
TEST(ValidateSessionTicket, ICEServers) {
  auto servers = [](std::vector<IceServer> s) {
    return [s](Input& in) { in.ticket.iceServers = s; };
  };
  const IceServer stun{{"stun:stun.quillop.test:3478"}, "", "", kZeroTime};
  const Time later = fixedNow() + 1h;
  auto turnServer = [&](std::vector<std::string> urls) {
    return IceServer{std::move(urls), "user", "pass", later};
  };
  runCases({
      {"8 servers", direct, servers(std::vector<IceServer>(8, stun)), nullptr},
      {"9 servers", direct, servers(std::vector<IceServer>(9, stun)), "too many ICE servers"},
      {"16 URLs", direct,
       servers(
           {IceServer{std::vector<std::string>(16, "stun:stun.quillop.test"), "", "", kZeroTime}}),
       nullptr},
      {"17 URLs", direct,
       servers({IceServer{std::vector<std::string>(17, "stun:x"), "", "", kZeroTime}}),
       "too many ICE server URLs"},
      {"unbracketed IPv6 with port", direct,
       servers({{{"stun:2001:db8::1:3478"}, "", "", kZeroTime}}), "ICE endpoint is invalid"},
      {"user info in URL", direct, servers({{{"stun:u@stun.quillop.test"}, "", "", kZeroTime}}),
       "ICE endpoint is invalid"},
      {"untrusted keeps its case", direct,
       servers({{{"stun:Evil.Example:3478"}, "", "", kZeroTime}}),
       "ICE endpoint host is not trusted: Evil.Example"},
      {"untrusted bracketed", direct, servers({{{"stun:[2001:DB8::1]:3478"}, "", "", kZeroTime}}),
       "ICE endpoint host is not trusted: 2001:DB8::1"},
      {"trusted in capitals", direct, servers({{{"stun:STUN.quillop.test."}, "", "", kZeroTime}}),
       nullptr},
      {"shared address space", direct,
       [](Input& in) {
         // Trusting the address makes the private rule the one that fires, showing trust is
         // checked before privacy.
         in.config.trustedIceHosts.push_back("100.64.0.1");
         in.ticket.iceServers = {{{"stun:100.64.0.1:3478"}, "", "", kZeroTime}};
       },
       "private ICE endpoint is not allowed: 100.64.0.1"},
      {"home.arpa", direct,
       [](Input& in) {
         in.config.trustedIceHosts.push_back("nas.home.arpa");
         in.ticket.iceServers = {{{"stun:NAS.home.arpa"}, "", "", kZeroTime}};
       },
       "private ICE endpoint is not allowed: NAS.home.arpa"},
      {"IPv4-mapped private, bracketed", direct,
       [](Input& in) {
         // The upper-case, bracketed allow entry still matches because both sides are normalised.
         in.config.trustedIceHosts.push_back("[::FFFF:10.0.0.1]");
         in.ticket.iceServers = {{{"stun:[::ffff:10.0.0.1]:3478"}, "", "", kZeroTime}};
       },
       "private ICE endpoint is not allowed: ::ffff:10.0.0.1"},
      {"zoned link-local", direct,
       [](Input& in) {
         // The zone stays in the reported host text, and the literal still counts as private.
         in.config.trustedIceHosts.push_back("fe80::1%eth0");
         in.ticket.iceServers = {{{"stun:[fe80::1%eth0]:3478"}, "", "", kZeroTime}};
       },
       "private ICE endpoint is not allowed: fe80::1%eth0"},
      {"private but untrusted: trust first", direct,
       servers({{{"stun:10.0.0.1:3478"}, "", "", kZeroTime}}),
       "ICE endpoint host is not trusted: 10.0.0.1"},
      {"Direct with TURN URL", direct,
       servers({stun, {{"turn:turn.quillop.test:3478"}, "", "", kZeroTime}}),
       "Direct ticket must not contain TURN"},
      {"TURN with STUN URL", turn,
       servers({turnServer({"turn:turn.quillop.test", "stun:stun.quillop.test"})}),
       "TURN ticket must contain only TURN URLs"},
      {"TURN scheme is case-sensitive", turn, servers({turnServer({"TURN:turn.quillop.test"})}),
       "TURN ticket must contain only TURN URLs"},
      {"URL rules before the credential rules", direct,
       servers({{{"stun:stun.quillop.test", "stun:evil.example"}, "user", "", kZeroTime}}),
       "ICE endpoint host is not trusted: evil.example"},
      {"TURN expiry equals connect expiry", turn,
       [](Input& in) { in.ticket.iceServers[0].expiresAt = in.ticket.connectExpiresAt; },
       "TURN credential expiry is invalid"},
      {"TURN expiry 1 ns after connect expiry", turn,
       [](Input& in) {
         in.ticket.iceServers[0].expiresAt =
             in.ticket.connectExpiresAt + std::chrono::nanoseconds(1);
       },
       nullptr},
      {"TURN without expiry", turn,
       [](Input& in) { in.ticket.iceServers[0].expiresAt = kZeroTime; }, nullptr},
      {"STUN-only server with expiry", direct,
       servers({{{"stun:stun.quillop.test"}, "", "", later}}), "TURN credential expiry is invalid"},
      {"Direct with user name", direct,
       servers({{{"stun:stun.quillop.test"}, "user", "", kZeroTime}}),
       "Direct ticket must not contain ICE credentials"},
      {"Direct with credential", direct,
       servers({{{"stun:stun.quillop.test"}, "", "pw", kZeroTime}}),
       "Direct ticket must not contain ICE credentials"},
      {"TURN without credential", turn, [](Input& in) { in.ticket.iceServers[0].credential = ""; },
       "TURN credentials are required"},
      {"expiry before credentials", turn,
       [](Input& in) {
         in.ticket.iceServers[0].credential = "";
         in.ticket.iceServers[0].expiresAt = in.ticket.connectExpiresAt;
       },
       "TURN credential expiry is invalid"},
      {"first server's fault wins", direct,
       servers({{{"stun:stun.quillop.test"}, "user", "", kZeroTime},
                {{"stun:evil.example"}, "", "", kZeroTime}}),
       "Direct ticket must not contain ICE credentials"},
  });
}

// Scheme and presence faults come from a final whole-configuration check whose causes match
// rtcConfiguration's. A stuns URL passes the per-URL rules and is refused only here. The last row
// shows per-URL trust is reported before the scheme.
TEST(ValidateSessionTicket, ICEConfigurationCheckRunsLast) {
  runCases({
      {"stuns scheme", direct,
       [](Input& in) {
         in.ticket.iceServers = {{{"stuns:stun.quillop.test:5349"}, "", "", kZeroTime}};
       },
       "ICE server URL scheme is invalid"},
      {"no ICE servers", direct, [](Input& in) { in.ticket.iceServers.clear(); },
       "ICE servers are required"},
      {"server without URLs", direct,
       [](Input& in) { in.ticket.iceServers.push_back(IceServer{}); },
       "ICE server URLs are required"},
      {"per-URL rules before the scheme", direct,
       [](Input& in) {
         in.ticket.iceServers = {{{"stuns:evil.example"}, "", "", kZeroTime}};
       },
       "ICE endpoint host is not trusted: evil.example"},
  });
}

// The result is the earliest of the ticket's session expiry and each server's set expiry, with
// kZeroTime skipped. With servers at 2 h, unset, 1 h and 4 h and a session at 3 h, it gives 1 h.
// With only an unset server it falls back to the session's 3 h.
TEST(SessionExpiresAt, EarliestSetExpiry) {
  SessionTicket t = testing::turnTicket();
  const Time now = fixedNow();
  t.sessionExpiresAt = now + 3h;
  t.iceServers = {{{"turn:a"}, "u", "p", now + 2h},
                  {{"turn:b"}, "u", "p", kZeroTime},
                  {{"turn:c"}, "u", "p", now + 1h},
                  {{"turn:d"}, "u", "p", now + 4h}};
  EXPECT_EQ(sessionExpiresAt(t), now + 1h);
  t.iceServers = {{{"turn:b"}, "u", "p", kZeroTime}};
  EXPECT_EQ(sessionExpiresAt(t), now + 3h);
}

// lastPathElement behaves like a path basename. Empty input gives '.', input made only of slashes
// gives '/', trailing slashes are ignored, and a name without slashes comes back whole.
TEST(LastPathElement, Cases) {
  const std::pair<const char*, const char*> cases[] = {
      {"", "."}, {"/", "/"}, {"///", "/"}, {"/a/b", "b"}, {"/a/b//", "b"}, {"b", "b"}, {"a/", "a"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(lastPathElement(in), out) << in;
}

}  // namespace
}  // namespace p2pcore

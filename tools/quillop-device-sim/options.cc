/*
 * Turns the command line into Options. Each flag is registered with a default, mostly taken from a
 * default-constructed MintDefaults. After parsing, the address, required files, ICE URL schemes,
 * forward target and fault name are checked. The TURN secret falls back to the environment
 * variable named by kTurnSecretEnv. Finally the mint-related values are copied into o.defaults for
 * the Minter. The usage text is filled in even when parsing fails, so the caller can print it for
 * --help and for errors. Lifetime ranges are not checked here; Minter::mint checks them when a
 * ticket is minted.
 */
#include "tools/quillop-device-sim/options.h"

#include <cstdlib>

#include "base/flags.h"

namespace devsim {
namespace {

// Splits on commas and drops empty items, so "a,,b," gives {"a", "b"} and "" gives {}. The loop
// runs while start <= size so the last item is taken, and start = size + 1 ends it.
std::vector<std::string> splitList(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= text.size()) {
    size_t comma = text.find(',', start);
    if (comma == std::string::npos) comma = text.size();
    std::string item = text.substr(start, comma - start);
    if (!item.empty()) out.push_back(item);
    start = comma + 1;
  }
  return out;
}

}  // namespace

base::Result<Options> parseOptions(const std::vector<std::string>& args, std::string& usage) {
  base::flags::FlagSet flags("quillop-device-sim");
  Options o;
  std::string listen, iceServers, deviceAddresses, turnSecret;
  // The integer flags are parsed into these locals and copied into o.defaults only after every
  // check has passed.
  int64_t connectTtl = 0, sessionTtl = 0, turnTtl = 0, faultDelay = 0;
  flags.addString("listen", &listen, "0.0.0.0:443", "gateway address and port (ADDR:PORT)");
  flags.addString("cert", &o.certFile, "", "gateway TLS certificate chain (PEM file)");
  flags.addString("key", &o.keyFile, "", "gateway TLS private key (PEM file)");
  flags.addString("gateway-host", &o.gatewayHost, "",
                  "host name of this gateway in the signaling URLs of minted tickets");
  flags.addString("ice-servers", &iceServers, "",
                  "comma-separated stun:, turn: and turns: URLs for tickets and the device");
  flags.addString(
      "turn-secret", &turnSecret, "",
      std::string("TURN shared secret (coturn static-auth-secret); else $") + kTurnSecretEnv);
  flags.addString("device-addresses", &deviceAddresses, "",
                  "comma-separated local addresses the device gathers host candidates on "
                  "(default: every interface)");
  flags.addString("forward-to", &o.forwardTo, "",
                  "http://HOST:PORT of a local HTTP server for tunnel requests outside /sim/");
  flags.addString("log", &o.logFile, "", "file for the JSON-lines event log (default: stderr)");
  flags.addSwitch("control", &o.control, false,
                  "read mint orders as JSON lines on stdin, answer on stdout");
  flags.addSwitch("print-connect-line", &o.printConnectLine, false,
                  "mint one ticket at start and print its connect request line on stdout");
  flags.addString("policy", &o.printed.policy, "DIRECT_ONLY",
                  "transport policy of the --print-connect-line ticket");
  flags.addString("fallback-from-session-id", &o.printed.fallbackFromSessionId, "",
                  "failed Direct session a TURN_ONLY --print-connect-line ticket falls back from");
  flags.addString("fallback-reason", &o.printed.fallbackReason, "",
                  "DIRECT_TIMEOUT or ICE_FAILED, for a TURN_ONLY --print-connect-line ticket");
  flags.addString("session-id", &o.printed.sessionId, "",
                  "session ID of the --print-connect-line ticket (default: random)");
  // The flag's default is the field's own current value, so an unset --device-id leaves it
  // unchanged.
  flags.addString("device-id", &o.defaults.deviceId, o.defaults.deviceId, "device ID of tickets");
  flags.addString("application-id", &o.defaults.applicationId, o.defaults.applicationId,
                  "application ID of tickets");
  flags.addInteger("connect-ttl", &connectTtl, o.defaults.connectTtlSeconds,
                   "seconds a minted ticket may be used to connect (1..35)");
  flags.addInteger("session-ttl", &sessionTtl, o.defaults.sessionTtlSeconds,
                   "seconds a session may last (at most 14400)");
  // 0 is passed through, and Minter::mint reads it as the session's lifetime.
  flags.addInteger("turn-ttl", &turnTtl, 0,
                   "seconds the TURN credentials last (default: the session's)");
  flags.addString("fault", &o.defaults.fault, "",
                  "fault of every ticket unless a mint order names one");
  flags.addString("fault-code", &o.defaults.faultCode, o.defaults.faultCode,
                  "code of the \"error\" fault's frame");
  flags.addInteger("fault-delay-ms", &faultDelay, o.defaults.faultDelayMs,
                   "delay after the DataChannel opens before a strike fault hits");

  auto rest = flags.parse(args);
  // Set before the error check so that the help request and parse errors can both show it.
  usage = flags.usage();
  if (!rest.ok()) return rest.error();
  if (!rest->empty()) return base::Error::make("unexpected argument: " + rest->front());

  // The last colon separates the port, so "[::1]:8443" splits into "[::1]" and "8443", and the
  // brackets are then removed, leaving "::1". A trailing colon with no port is rejected.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos || colon + 1 == listen.size()) {
    return base::Error::make("--listen must be ADDR:PORT");
  }
  o.listenAddress = listen.substr(0, colon);
  if (o.listenAddress.size() >= 2 && o.listenAddress.front() == '[' &&
      o.listenAddress.back() == ']') {
    o.listenAddress = o.listenAddress.substr(1, o.listenAddress.size() - 2);
  }
  auto port = base::flags::parseInteger(listen.substr(colon + 1));
  // Port 0 is refused, as well as anything above 65535.
  if (!port.ok() || *port < 1 || *port > 65535)
    return base::Error::make("--listen port is invalid");
  o.listenPort = static_cast<uint16_t>(*port);

  if (o.certFile.empty() || o.keyFile.empty())
    return base::Error::make("--cert and --key are required");
  if (o.gatewayHost.empty()) return base::Error::make("--gateway-host is required");
  o.iceUrls = splitList(iceServers);
  for (const auto& url : o.iceUrls) {
    // Only the scheme prefix is checked. The rest of each URL is taken as written.
    if (url.rfind("stun:", 0) != 0 && url.rfind("turn:", 0) != 0 && url.rfind("turns:", 0) != 0) {
      return base::Error::make("--ice-servers takes only stun:, turn: and turns: URLs");
    }
  }
  o.deviceAddresses = splitList(deviceAddresses);
  // An explicit --turn-secret wins over the environment, and an empty flag counts as unset.
  if (turnSecret.empty()) {
    if (const char* env = std::getenv(kTurnSecretEnv)) turnSecret = env;
  }
  if (!o.forwardTo.empty() && o.forwardTo.rfind("http://", 0) != 0) {
    return base::Error::make("--forward-to must be an http:// URL");
  }
  // A bad --fault is caught at startup instead of at the first mint.
  if (!parseFault(o.defaults.fault)) return base::Error::make("--fault names no known fault");

  // Minter::create receives only o.defaults, so these copies are what every minted ticket sees.
  o.defaults.gatewayHost = o.gatewayHost;
  o.defaults.iceUrls = o.iceUrls;
  o.defaults.turnSecret = turnSecret;
  o.defaults.connectTtlSeconds = connectTtl;
  o.defaults.sessionTtlSeconds = sessionTtl;
  o.defaults.turnTtlSeconds = turnTtl;
  o.defaults.faultDelayMs = faultDelay;
  return o;
}

}  // namespace devsim

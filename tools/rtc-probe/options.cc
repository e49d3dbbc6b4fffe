/*
 * Parses rtc-probe's arguments into Options. Every argument must start with "--", and its value
 * comes either after "=" or from the next argument. relay-only is the one bare flag. A repeated
 * option overwrites the earlier value, except ice-server, which adds another URL each time.
 */
#include "tools/rtc-probe/options.h"

#include <charconv>
#include <optional>

namespace probe {
namespace {

// Only the whole string may be digits: "12x" fails because from_chars stops before the x, and a
// sign or leading space fails at once. Values that overflow int64_t also fail.
std::optional<int64_t> number(const std::string& s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

base::Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  bool roleSet = false;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string name = args[i];
    std::optional<std::string> inlineValue;
    // A prefix test: the name must begin with "--".
    if (name.rfind("--", 0) != 0) return base::Error::make("unexpected argument " + name);
    name = name.substr(2);
    // The split is at the first '=', so "--credential=a=b" gives the name "credential" and the
    // value "a=b".
    if (auto eq = name.find('='); eq != std::string::npos) {
      inlineValue = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    // relay-only never takes a value, and any inline "=..." given with it is dropped.
    if (name == "relay-only") {
      o.relayOnly = true;
      continue;
    }
    std::string value;
    if (inlineValue) {
      value = *inlineValue;
    } else if (i + 1 < args.size()) {
      value = args[++i];
    } else {
      return base::Error::make("option --" + name + " needs a value");
    }
    // Parses `value` into `target` and returns an empty error on success. It is used by the
    // numeric options, two of which then check or convert the result.
    auto count = [&](int64_t& target) -> base::Error {
      auto n = number(value);
      if (!n) return base::Error::make("option --" + name + " needs a non-negative integer");
      target = *n;
      return {};
    };
    int64_t n = 0;
    if (name == "role") {
      if (value != "offer" && value != "answer") {
        return base::Error::make("--role must be offer or answer");
      }
      o.offer = value == "offer";
      roleSet = true;
    } else if (name == "ice-server") {
      o.iceServers.push_back(value);
    } else if (name == "username") {
      o.username = value;
    } else if (name == "credential") {
      o.credential = value;
    } else if (name == "bytes") {
      if (auto e = count(n)) return e;
      o.bytes = static_cast<uint64_t>(n);
    } else if (name == "message-size") {
      if (auto e = count(n)) return e;
      // Zero in Options means "pick a default", so it cannot be asked for explicitly.
      if (n == 0) return base::Error::make("--message-size must be positive");
      o.messageSize = static_cast<uint64_t>(n);
    } else if (name == "timeout-ms") {
      if (auto e = count(o.timeoutMs)) return e;
    } else if (name == "hold-ms") {
      if (auto e = count(o.holdMs)) return e;
    } else {
      return base::Error::make("unknown option --" + name);
    }
  }
  // Checked after the loop, so --role may appear anywhere.
  if (!roleSet) return base::Error::make("--role is required");
  return o;
}

}  // namespace probe

// The parts of an absolute URL that the WebSocket dialer needs: the wss address of the
// gateway and the address of an HTTP proxy (which may carry Basic credentials).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace signaling {

struct Url {
  std::string scheme;  // lower case
  // Lower case; an IPv6 literal without its brackets.
  std::string host;
  bool ipv6Literal = false;
  std::optional<uint16_t> port;  // absent when the URL names none
  // Percent-decoded user information; hasUserinfo tells "user@" from no "@" at all.
  bool hasUserinfo = false;
  std::string username;
  std::optional<std::string> password;
  // Path and query as written ("/" when both are empty); the fragment is dropped.
  std::string target;
};

// Parses "scheme://[userinfo@]host[:port][/path][?query][#fragment]" (RFC 3986, through
// base::url) and keeps what a dialer can use: a DNS name or an IP address without zone, a port
// of 1-65535, and a target free of spaces and control bytes. Error texts are fixed sentences
// and never repeat any part of the input, which may hold credentials.
base::Result<Url> parseUrl(std::string_view text);

// "host", "host:port" or "[v6]:port": the authority form used in Host and CONNECT lines.
std::string hostPort(const std::string& host, bool ipv6Literal, uint16_t port);

}  // namespace signaling

// Proxies for tests: tinyproxy as the CONNECT proxy, and a TLS front that turns it into an
// https:// proxy. Both listen on proxy.quillop.test (203.0.113.30).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "signaling/proxy.h"

namespace signaling::testing {

inline constexpr const char* kProxyAddress = "203.0.113.30";

struct BasicCredentials {
  std::string username;
  std::string password;
};

// tinyproxy on kProxyAddress:port, tunnelling to port 443 only, with its outgoing connections
// made from kProxyAddress (so a server can tell proxied clients apart).
class Tinyproxy {
 public:
  Tinyproxy(uint16_t port, std::optional<BasicCredentials> credentials);
  ~Tinyproxy();
  Tinyproxy(const Tinyproxy&) = delete;
  Tinyproxy& operator=(const Tinyproxy&) = delete;

 private:
  pid_t pid_ = -1;
};

// Terminates TLS on kProxyAddress:port with $QC_TEST_CERT and relays the bytes to
// kProxyAddress:targetPort.
class TlsFront {
 public:
  TlsFront(uint16_t port, uint16_t targetPort);
  ~TlsFront();
  TlsFront(const TlsFront&) = delete;
  TlsFront& operator=(const TlsFront&) = delete;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Proxy settings as the environment variables would give them.
std::shared_ptr<const ProxyDiscovery> proxiesFrom(const std::string& httpsProxy,
                                                  const std::string& noProxy = "");

// Waits (up to five seconds) until something accepts connections on address:port.
bool waitListening(const std::string& address, uint16_t port);

}  // namespace signaling::testing

// Shared pieces of the end-to-end tests (run inside scripts/netns/run).
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "base/context.h"
#include "signaling/websocket.h"
#include "tests/signaling/proxies.h"

namespace signaling::testing {

inline const std::string kGatewayUrl = "wss://gateway.quillop.test/v1/operator/p2p/stream-1";
inline const std::string kToken = "eyJhbGciOi.s3cret-connect-token";
inline const std::string kProxyUser = "proxyuser";
inline const std::string kProxyPassword = "pr0xy-pa55word";
inline const std::vector<std::string> kOffered = {"quillop.p2p.v1", "quillop.jwt." + kToken};

inline DialOptions directOptions() {
  DialOptions options;
  options.proxies = proxiesFrom("");
  return options;
}

// A context that ends the test's wait if something hangs; it never decides an outcome.
inline base::ContextPtr patience() {
  return base::Context::withTimeout(base::Context::background(), std::chrono::seconds(20)).first;
}

// No secret may appear in an error text.
inline void expectNoSecrets(const base::Error& err) {
  std::string text = err.text();
  for (const std::string& secret : {kToken, kProxyUser, kProxyPassword}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

}  // namespace signaling::testing

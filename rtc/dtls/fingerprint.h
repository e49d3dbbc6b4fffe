// A certificate fingerprint as SDP carries it: "sha-256 AB:CD:...".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

typedef struct x509_st X509;

namespace rtc::dtls {

struct Fingerprint {
  std::string algorithm;  // lower case hash name: "sha-256"
  std::vector<uint8_t> digest;

  // "sha-256 AB:CD:..." with upper-case hex, the form offers carry.
  std::string toString() const;
  friend bool operator==(const Fingerprint&, const Fingerprint&) = default;
};

// Parses "<hash-func> <hex pairs separated by colons>"; the hash name is matched without
// regard to case and the digest length must suit it. Only sha-256, sha-384 and sha-512
// are accepted: the weaker hashes are refused.
base::Result<Fingerprint> parseFingerprint(std::string_view text);

// The fingerprint of `cert` (its DER encoding) under `algorithm`.
base::Result<Fingerprint> fingerprintOf(X509* cert, std::string_view algorithm);

// True when `cert` matches one of `expected` under the strongest hash `expected` lists
// (RFC 8122). Entries under a hash weaker than sha-256 never count.
bool certificateMatches(X509* cert, const std::vector<Fingerprint>& expected);

}  // namespace rtc::dtls

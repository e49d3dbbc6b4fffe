// ICE candidates and their SDP attribute lines (RFC 8839 section 5.1):
//   candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>
//             [raddr <address>] [rport <port>] [tcptype <type>] *(<name> <value>)
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.h"

namespace rtc::ice {

enum class CandidateType { kHost, kServerReflexive, kPeerReflexive, kRelay };

// "host", "srflx", "prflx", "relay".
std::string_view toString(CandidateType type);
std::optional<CandidateType> candidateTypeFromString(std::string_view text);

struct Candidate {
  std::string foundation;
  uint32_t component = 1;
  std::string transport = "udp";  // lower case
  uint32_t priority = 0;
  std::string address;  // an IP address or a host name (such as an mDNS .local name)
  uint16_t port = 0;
  CandidateType type = CandidateType::kHost;
  std::optional<std::string> relatedAddress;
  std::optional<uint16_t> relatedPort;
  std::string tcpType;  // "active", "passive", "so" or empty
  std::vector<std::pair<std::string, std::string>> extensions;

  friend bool operator==(const Candidate&, const Candidate&) = default;
};

// Parses a candidate line, with or without the "candidate:" prefix (an "a=" before it is
// accepted too).
base::Result<Candidate> parseCandidate(std::string_view line);

// The attribute value with the "candidate:" prefix.
std::string formatCandidate(const Candidate& candidate);

}  // namespace rtc::ice

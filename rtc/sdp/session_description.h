// A session description (RFC 8866) as lines grouped into the session level and media
// sections. Parsing keeps every attribute in order, so callers can walk them all
// (candidates included); serialising writes the same structure back with CRLF endings.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace rtc::sdp {

// "a=name" or "a=name:value"; value is empty for a flag attribute.
struct Attribute {
  std::string name;
  std::string value;
};

// Lookups shared by the session level and media sections.
class AttributeList {
 public:
  std::vector<Attribute> attributes;

  // The value of the first attribute named `name`, if there is one.
  std::optional<std::string> first(std::string_view name) const;
  // Values of every attribute named `name`, in order.
  std::vector<std::string> all(std::string_view name) const;
  bool has(std::string_view name) const { return first(name).has_value(); }
  void add(std::string name, std::string value = {}) {
    attributes.push_back({std::move(name), std::move(value)});
  }
};

struct MediaSection : AttributeList {
  std::string media;  // "application", "audio", ...
  uint16_t port = 0;
  std::optional<uint16_t> portCount;      // "port/count"
  std::string proto;                      // "UDP/DTLS/SCTP"
  std::vector<std::string> formats;       // "webrtc-datachannel"
  std::optional<std::string> connection;  // c= value
  std::vector<std::string> otherLines;    // b=, i=, k= lines, kept as "x=value"
};

struct SessionDescription : AttributeList {
  std::string origin = "- 0 0 IN IP4 127.0.0.1";  // o= value
  std::string sessionName = "-";                  // s= value
  std::string timing = "0 0";                     // t= value
  std::optional<std::string> connection;          // session-level c= value
  std::vector<std::string> otherLines;            // other session-level lines, "x=value"
  std::vector<MediaSection> media;
};

// Largest description accepted; anything larger is refused before parsing.
inline constexpr size_t kMaxDescriptionBytes = 256 * 1024;

base::Result<SessionDescription> parse(std::string_view text);
std::string serialize(const SessionDescription& description);

}  // namespace rtc::sdp

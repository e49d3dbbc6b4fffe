/*
 * Builds and reads the offer and answer of a data-only session on top of the generic description
 * model. createOffer writes one bundled application section. createAnswer first runs
 * readRemoteTransport on the offer and derives its own setup through answerSetup. It then mirrors
 * every offered section, accepting only the one readRemoteTransport picked and rejecting the rest
 * with port 0. The current form (format webrtc-datachannel plus a=sctp-port) and the legacy form
 * (port number as format plus a=sctpmap) are both read, and the answer keeps whichever form the
 * offer used; addCandidates later appends trickled candidates to a built description.
 */
#include "rtc/sdp/data_session.h"

#include <charconv>

#include "rtc/ice/credentials.h"

namespace rtc::sdp {
namespace {

// The format token of a current-form section; in the legacy form it appears only inside a=sctpmap,
// after the port.
constexpr std::string_view kDataFormat = "webrtc-datachannel";

// Returns false when suffix is longer than s; lets both "UDP/DTLS/SCTP" and "DTLS/SCTP" match
// "DTLS/SCTP".
bool endsWith(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

// Accepts only a whole string of decimal digits that fits T: "5000" gives 5000, while "", "50x",
// "-1" and, for uint16_t, "70000" give nullopt.
template <class T>
std::optional<T> parseNumber(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

// Legacy sections read "DTLS/SCTP 5000" with "a=sctpmap:5000 webrtc-datachannel 1024".
bool legacySection(const MediaSection& m) {
  return endsWith(m.proto, "DTLS/SCTP") && m.formats.size() == 1 && m.formats[0] != kDataFormat;
}

// Only called after legacySection has held, which guarantees formats[0] exists. The port comes
// from the format, not the map: format "5000" with "a=sctpmap:5000 webrtc-datachannel 1024" gives
// 5000. A map naming another format, or one without a space, is skipped.
std::optional<uint16_t> legacySctpPort(const MediaSection& m) {
  for (const auto& map : m.all("sctpmap")) {
    size_t space = map.find(' ');
    if (space == std::string::npos) continue;
    std::string_view rest = std::string_view(map).substr(space + 1);
    // A prefix test, so whatever follows the token (the stream count) is not read.
    if (rest.substr(0, kDataFormat.size()) != kDataFormat) continue;
    if (map.substr(0, space) != m.formats[0]) continue;
    return parseNumber<uint16_t>(m.formats[0]);
  }
  return std::nullopt;
}

std::string originLine(Origin o) {
  return "- " + std::to_string(o.sessionId) + " " + std::to_string(o.version) + " IN IP4 127.0.0.1";
}

// Shared by offer and answer so both carry credentials, trickle option, fingerprint and setup in
// the same order; only the setup role differs.
void addTransportAttributes(MediaSection& m, const LocalTransport& local, SetupRole setup) {
  m.add("ice-ufrag", local.iceUfrag);
  m.add("ice-pwd", local.icePwd);
  m.add("ice-options", "trickle");
  m.add("fingerprint", local.fingerprint.toString());
  m.add("setup", std::string(toString(setup)));
}

// Session-level values apply to every section that does not set its own.
std::optional<std::string> lookup(const SessionDescription& d, const MediaSection& m,
                                  std::string_view name) {
  // The section's first value wins even when empty; only an absent attribute falls back to the
  // session level.
  if (auto v = m.first(name)) return v;
  return d.first(name);
}

}  // namespace

std::optional<SetupRole> parseSetup(std::string_view text) {
  if (text == "actpass") return SetupRole::kActPass;
  if (text == "active") return SetupRole::kActive;
  if (text == "passive") return SetupRole::kPassive;
  if (text == "holdconn") return SetupRole::kHoldConn;
  return std::nullopt;
}

std::string_view toString(SetupRole setup) {
  switch (setup) {
    case SetupRole::kActPass:
      return "actpass";
    case SetupRole::kActive:
      return "active";
    case SetupRole::kPassive:
      return "passive";
    case SetupRole::kHoldConn:
      return "holdconn";
  }
  // Reached only for a value outside the four enumerators.
  return "actpass";
}

// Both forms need media "application", a proto ending in DTLS/SCTP and exactly one format; the
// legacy form also needs an sctpmap for that format whose format parses as a port.
bool isDataChannelSection(const MediaSection& m) {
  if (m.media != "application") return false;
  if (endsWith(m.proto, "DTLS/SCTP") && m.formats.size() == 1 && m.formats[0] == kDataFormat) {
    return true;
  }
  return legacySection(m) && legacySctpPort(m).has_value();
}

SessionDescription createOffer(const LocalTransport& local, Origin origin) {
  SessionDescription d;
  d.origin = originLine(origin);
  // The group and the mid must agree: "BUNDLE 0" names the section's mid "0".
  d.add("group", "BUNDLE 0");
  MediaSection m;
  m.media = "application";
  m.port = 9;
  m.proto = "UDP/DTLS/SCTP";
  m.formats = {std::string(kDataFormat)};
  m.connection = "IN IP4 0.0.0.0";
  addTransportAttributes(m, local, SetupRole::kActPass);
  m.add("mid", "0");
  m.add("sctp-port", std::to_string(local.sctpPort));
  m.add("max-message-size", std::to_string(local.maxMessageSize));
  d.media.push_back(std::move(m));
  return d;
}

// holdconn has no answer role; the error is passed back by createAnswer.
base::Result<SetupRole> answerSetup(SetupRole offered) {
  switch (offered) {
    case SetupRole::kActPass:
    case SetupRole::kPassive:
      return SetupRole::kActive;
    case SetupRole::kActive:
      return SetupRole::kPassive;
    case SetupRole::kHoldConn:
      break;
  }
  return base::Error::make("offer holds the DTLS connection");
}

base::Result<SessionDescription> createAnswer(const SessionDescription& offer,
                                              const LocalTransport& local, Origin origin) {
  // The offer is validated before anything is built, so a bad offer yields no partial answer.
  auto remote = readRemoteTransport(offer);
  if (!remote.ok()) return remote.error();
  auto setup = answerSetup(remote->setup);
  if (!setup.ok()) return setup.error();

  SessionDescription d;
  d.origin = originLine(origin);
  for (const auto& group : offer.all("group")) {
    // Bundle only the accepted section, and only when the offer bundled it.
    if (group.rfind("BUNDLE ", 0) != 0 || remote->mid.empty()) continue;
    // Skips the 7 characters of "BUNDLE ". For "BUNDLE 0 1" with mid "1" the scan meets "0" then
    // "1" and adds "BUNDLE 1"; a group not naming the mid adds nothing. The empty pieces a double
    // space leaves never equal the non-empty mid.
    std::string_view rest = std::string_view(group).substr(7);
    bool listed = false;
    size_t i = 0;
    // Using <= lets the last token, with no space after it, be compared; i ends at size + 1.
    while (i <= rest.size()) {
      size_t sp = rest.find(' ', i);
      if (sp == std::string_view::npos) sp = rest.size();
      if (rest.substr(i, sp - i) == remote->mid) listed = true;
      i = sp + 1;
    }
    if (listed) d.add("group", "BUNDLE " + remote->mid);
  }
  // The answer gets one section per offered section, in the same order.
  for (size_t i = 0; i < offer.media.size(); ++i) {
    const MediaSection& in = offer.media[i];
    MediaSection m;
    m.media = in.media;
    m.proto = in.proto;
    m.formats = in.formats;
    m.connection = "IN IP4 0.0.0.0";
    auto mid = in.first("mid");
    // mLineIndex is the index readRemoteTransport recorded for the first data channel section.
    if (i != remote->mLineIndex) {
      m.port = 0;  // rejected
      if (mid) m.add("mid", *mid);
      d.media.push_back(std::move(m));
      continue;
    }
    m.port = 9;
    addTransportAttributes(m, local, *setup);
    if (mid) m.add("mid", *mid);
    // Legacy sections get an sctpmap for the offered port number (formats[0]); current ones an
    // sctp-port with our own port.
    if (legacySection(in)) {
      m.add("sctpmap", in.formats[0] + " " + std::string(kDataFormat) + " 65535");
    } else {
      m.add("sctp-port", std::to_string(local.sctpPort));
    }
    m.add("max-message-size", std::to_string(local.maxMessageSize));
    d.media.push_back(std::move(m));
  }
  return d;
}

// An absent attribute gives the default, but a present one that is empty or not a decimal uint64
// is an error rather than a fallback.
base::Result<uint64_t> readMaxMessageSize(const MediaSection& m) {
  auto text = m.first("max-message-size");
  if (!text) return kDefaultMaxMessageSize;
  auto size = parseNumber<uint64_t>(*text);
  if (!size) return base::Error::make("data channel section has an invalid max-message-size");
  return *size;
}

// Only the first data channel section counts: if it is rejected (port 0), that is an error even
// when a later section would qualify.
base::Result<RemoteTransport> readRemoteTransport(const SessionDescription& d) {
  RemoteTransport r;
  const MediaSection* m = nullptr;
  for (size_t i = 0; i < d.media.size(); ++i) {
    if (isDataChannelSection(d.media[i])) {
      m = &d.media[i];
      r.mLineIndex = i;
      break;
    }
  }
  if (m == nullptr) return base::Error::make("description has no data channel section");
  if (m->port == 0) return base::Error::make("data channel section is rejected");
  // An empty mid makes createAnswer add no BUNDLE group.
  r.mid = m->first("mid").value_or("");

  auto ufrag = lookup(d, *m, "ice-ufrag");
  auto pwd = lookup(d, *m, "ice-pwd");
  // Empty values are refused here because lookup does not fall back to the session level for them.
  if (!ufrag || ufrag->empty() || !pwd || pwd->empty()) {
    return base::Error::make("data channel section has no ICE credentials");
  }
  // Both go into every check we send: only ice-chars, of the lengths ICE allows.
  if (!ice::validUfrag(*ufrag) || !ice::validPassword(*pwd)) {
    return base::Error::make("data channel section has invalid ICE credentials");
  }
  r.iceUfrag = *ufrag;
  r.icePwd = *pwd;
  // ice-lite is read at session level only.
  r.iceLite = d.has("ice-lite");

  auto fingerprints = m->all("fingerprint");
  // Section fingerprints replace session ones entirely; unparseable entries are dropped, and it is
  // an error only when none survive.
  if (fingerprints.empty()) fingerprints = d.all("fingerprint");
  for (const auto& text : fingerprints) {
    auto f = dtls::parseFingerprint(text);
    if (f.ok()) r.fingerprints.push_back(std::move(f).value());
  }
  if (r.fingerprints.empty())
    return base::Error::make("data channel section has no usable fingerprint");

  // An absent setup leaves the default kActPass; a present but unknown one is an error.
  if (auto setup = lookup(d, *m, "setup")) {
    auto s = parseSetup(*setup);
    if (!s) return base::Error::make("data channel section has an invalid setup");
    r.setup = *s;
  }

  if (legacySection(*m)) {
    // Always has a value: a legacy section is only chosen when legacySctpPort found a port.
    r.sctpPort = *legacySctpPort(*m);
  } else if (auto port = m->first("sctp-port")) {
    auto p = parseNumber<uint16_t>(*port);
    if (!p) return base::Error::make("data channel section has an invalid sctp-port");
    r.sctpPort = *p;
  }
  auto maxMessageSize = readMaxMessageSize(*m);
  if (!maxMessageSize.ok()) return maxMessageSize.error();
  r.maxMessageSize = *maxMessageSize;
  // Only section-level candidates are read.
  r.candidates = m->all("candidate");
  r.endOfCandidates = m->has("end-of-candidates");
  return r;
}

void addCandidates(SessionDescription& d, size_t mLineIndex,
                   const std::vector<std::string>& candidates, bool complete) {
  // An index past the end is ignored without any report.
  if (mLineIndex >= d.media.size()) return;
  MediaSection& m = d.media[mLineIndex];
  for (const auto& c : candidates) {
    std::string_view v = c;
    // Strips the prefix so "candidate:1 1 udp ..." and "1 1 udp ..." give the same attribute;
    // serialising adds "a=candidate:" back.
    if (v.rfind("candidate:", 0) == 0) v.remove_prefix(10);
    m.add("candidate", std::string(v));
  }
  // Calling again with complete set adds no second flag.
  if (complete && !m.has("end-of-candidates")) m.add("end-of-candidates");
}

}  // namespace rtc::sdp

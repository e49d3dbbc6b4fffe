// Offers and answers for a data-only session: one application section carrying
// DataChannels over SCTP over DTLS, bundled, with trickled ICE candidates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "rtc/dtls/fingerprint.h"
#include "rtc/sdp/session_description.h"

namespace rtc::sdp {

// a=setup: who opens the DTLS connection.
enum class SetupRole { kActPass, kActive, kPassive, kHoldConn };
std::optional<SetupRole> parseSetup(std::string_view text);
std::string_view toString(SetupRole setup);

// The limit a data channel section implies without a=max-message-size.
inline constexpr uint64_t kDefaultMaxMessageSize = 65536;

// What this side announces in its application section.
struct LocalTransport {
  std::string iceUfrag;
  std::string icePwd;
  dtls::Fingerprint fingerprint;
  uint16_t sctpPort = 5000;
  uint64_t maxMessageSize = 262144;
};

// The origin line's session id and version; the version grows with every new description.
struct Origin {
  uint64_t sessionId = 0;
  uint64_t version = 1;
};

// The data transport as a remote description sets it up.
struct RemoteTransport {
  size_t mLineIndex = 0;
  std::string mid;  // empty when the section has none
  std::string iceUfrag;
  std::string icePwd;
  bool iceLite = false;
  std::vector<dtls::Fingerprint> fingerprints;
  SetupRole setup = SetupRole::kActPass;
  uint16_t sctpPort = 5000;
  // Largest message the remote takes; 0: no limit.
  uint64_t maxMessageSize = kDefaultMaxMessageSize;
  std::vector<std::string> candidates;  // candidate attribute values, in order
  bool endOfCandidates = false;
};

// An offer with one application section (mid "0"), setup actpass.
SessionDescription createOffer(const LocalTransport& local, Origin origin);

// An answer to `offer`: the first data channel section is accepted with `setup`
// (active or passive, see answerSetup) and every other section is rejected.
base::Result<SessionDescription> createAnswer(const SessionDescription& offer,
                                              const LocalTransport& local, Origin origin);

// The setup an answer picks for an offer's setup: actpass and passive give active.
base::Result<SetupRole> answerSetup(SetupRole offered);

// The largest message a data channel section accepts: its a=max-message-size (0: no limit),
// or kDefaultMaxMessageSize without one.
base::Result<uint64_t> readMaxMessageSize(const MediaSection& section);

// Reads the data transport of a remote description (offer or answer).
base::Result<RemoteTransport> readRemoteTransport(const SessionDescription& description);

// Appends candidate lines ("candidate:..." or bare values) and, when `complete`, the
// end-of-candidates flag to the section at `mLineIndex`.
void addCandidates(SessionDescription& description, size_t mLineIndex,
                   const std::vector<std::string>& candidates, bool complete);

// True for an application section that carries DataChannels (current or legacy form).
bool isDataChannelSection(const MediaSection& section);

}  // namespace rtc::sdp

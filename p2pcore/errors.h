// Errors that leave the core: an `Error` node with an upper-case `Code` and an optional
// `Cause`, found in any chain with base::Error::as<p2pcore::Error>().
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "p2pcore/types.h"

namespace p2pcore {

inline constexpr std::string_view SDK_INVALID_CONFIG = "SDK_INVALID_CONFIG";
inline constexpr std::string_view SDK_REQUEST_INVALID = "SDK_REQUEST_INVALID";
inline constexpr std::string_view SDK_INVALID_SESSION = "SDK_INVALID_SESSION";
inline constexpr std::string_view SDK_SIGNALING_FAILED = "SDK_SIGNALING_FAILED";
inline constexpr std::string_view SDK_PROTOCOL_VIOLATION = "SDK_PROTOCOL_VIOLATION";
inline constexpr std::string_view SDK_PATH_POLICY_FAILED = "SDK_PATH_POLICY_FAILED";
inline constexpr std::string_view SDK_DIRECT_UNAVAILABLE = "SDK_DIRECT_UNAVAILABLE";
inline constexpr std::string_view SDK_CONNECT_TIMEOUT = "SDK_CONNECT_TIMEOUT";
inline constexpr std::string_view SDK_CONNECTION_CLOSED = "SDK_CONNECTION_CLOSED";
inline constexpr std::string_view SDK_REQUEST_TIMEOUT = "SDK_REQUEST_TIMEOUT";
inline constexpr std::string_view SDK_REQUEST_TOO_LARGE = "SDK_REQUEST_TOO_LARGE";
inline constexpr std::string_view SDK_TOO_MANY_REQUESTS = "SDK_TOO_MANY_REQUESTS";
inline constexpr std::string_view SDK_REQUEST_LIMIT_REACHED = "SDK_REQUEST_LIMIT_REACHED";
inline constexpr std::string_view SDK_RESPONSE_TOO_LARGE = "SDK_RESPONSE_TOO_LARGE";
inline constexpr std::string_view SDK_RESPONSE_BUFFER_FULL = "SDK_RESPONSE_BUFFER_FULL";

class Error final : public base::ErrorInfo {
 public:
  Error(std::string code, base::Error cause) : Code(std::move(code)), Cause(std::move(cause)) {}

  // `Code` alone, or `Code`, ": " and the text of `Cause`.
  std::string text() const override;
  const base::Error* cause() const override { return Cause ? &Cause : nullptr; }
  const base::Error& Unwrap() const { return Cause; }

  const std::string Code;
  const base::Error Cause;  // may be empty
};

// An `Error` with `code` and `cause` (which may be empty).
base::Error makeError(std::string_view code, base::Error cause = {});
// An `Error` whose cause is a plain error with the text `causeText`.
base::Error makeError(std::string_view code, std::string causeText);

// Why a direct attempt failed; its text is the reason itself.
class directFailure final : public base::ErrorInfo {
 public:
  explicit directFailure(FallbackReason reason) : reason(std::move(reason)) {}
  std::string text() const override { return reason.str(); }

  const FallbackReason reason;
};
base::Error makeDirectFailure(FallbackReason reason);

// The `Code` of the first `Error` in the chain; empty when there is none.
std::string ErrorCode(const base::Error& err);

// "DIRECT_TIMEOUT" or "ICE_FAILED" when the first `Error` of the chain is
// SDK_DIRECT_UNAVAILABLE and the first `directFailure` of the chain carries one of them;
// otherwise empty.
FallbackReason DirectFailureReason(const base::Error& err);

// One ASCII upper-case letter, then at most 63 upper-case letters, digits or underscores, and
// not beginning with "SDK_": the codes a remote side may send.
bool validRemoteErrorCode(std::string_view code);

}  // namespace p2pcore

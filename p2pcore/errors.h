// Errors that leave the core: an `Error` node with an upper-case code and an optional
// cause, found in any chain with base::Error::as<p2pcore::Error>().
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"
#include "p2pcore/types.h"

namespace p2pcore {

inline constexpr std::string_view kSdkInvalidConfig = "SDK_INVALID_CONFIG";
inline constexpr std::string_view kSdkRequestInvalid = "SDK_REQUEST_INVALID";
inline constexpr std::string_view kSdkInvalidSession = "SDK_INVALID_SESSION";
inline constexpr std::string_view kSdkSignalingFailed = "SDK_SIGNALING_FAILED";
inline constexpr std::string_view kSdkProtocolViolation = "SDK_PROTOCOL_VIOLATION";
inline constexpr std::string_view kSdkPathPolicyFailed = "SDK_PATH_POLICY_FAILED";
inline constexpr std::string_view kSdkDirectUnavailable = "SDK_DIRECT_UNAVAILABLE";
inline constexpr std::string_view kSdkConnectTimeout = "SDK_CONNECT_TIMEOUT";
inline constexpr std::string_view kSdkConnectionClosed = "SDK_CONNECTION_CLOSED";
inline constexpr std::string_view kSdkRequestTimeout = "SDK_REQUEST_TIMEOUT";
inline constexpr std::string_view kSdkRequestTooLarge = "SDK_REQUEST_TOO_LARGE";
inline constexpr std::string_view kSdkTooManyRequests = "SDK_TOO_MANY_REQUESTS";
inline constexpr std::string_view kSdkRequestLimitReached = "SDK_REQUEST_LIMIT_REACHED";
inline constexpr std::string_view kSdkResponseTooLarge = "SDK_RESPONSE_TOO_LARGE";
inline constexpr std::string_view kSdkResponseBufferFull = "SDK_RESPONSE_BUFFER_FULL";

class Error final : public base::ErrorInfo {
 public:
  Error(std::string code, base::Error cause) : code_(std::move(code)), cause_(std::move(cause)) {}

  // The code alone, or the code, ": " and the text of the cause.
  std::string text() const override;
  const base::Error* cause() const override { return cause_ ? &cause_ : nullptr; }
  const std::string& code() const { return code_; }
  // The cause; empty when there is none.
  const base::Error& unwrap() const { return cause_; }

 private:
  const std::string code_;
  const base::Error cause_;
};

// An `Error` with `code` and `cause` (which may be empty).
base::Error makeError(std::string_view code, base::Error cause = {});
// An `Error` whose cause is a plain error with the text `causeText`.
base::Error makeError(std::string_view code, std::string causeText);

// Why a direct attempt failed; its text is the reason itself.
class DirectFailure final : public base::ErrorInfo {
 public:
  explicit DirectFailure(FallbackReason reason) : reason(std::move(reason)) {}
  std::string text() const override { return reason.str(); }

  const FallbackReason reason;
};
base::Error makeDirectFailure(FallbackReason reason);

// The `Code` of the first `Error` in the chain; empty when there is none.
std::string errorCode(const base::Error& err);

// "DIRECT_TIMEOUT" or "ICE_FAILED" when the first `Error` of the chain is
// SDK_DIRECT_UNAVAILABLE and the first `directFailure` of the chain carries one of them;
// otherwise empty.
FallbackReason directFailureReason(const base::Error& err);

// One ASCII upper-case letter, then at most 63 upper-case letters, digits or underscores, and
// not beginning with "SDK_", "IPC_" or "CLIENT_": the codes a remote side may send.
bool validRemoteErrorCode(std::string_view code);

}  // namespace p2pcore

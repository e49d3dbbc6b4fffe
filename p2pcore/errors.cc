#include "p2pcore/errors.h"

#include <memory>

namespace p2pcore {

std::string Error::text() const {
  return Cause ? Code + ": " + Cause.text() : Code;
}

base::Error makeError(std::string_view code, base::Error cause) {
  return base::Error(std::make_shared<Error>(std::string(code), std::move(cause)));
}

base::Error makeError(std::string_view code, std::string causeText) {
  return makeError(code, base::Error::make(std::move(causeText)));
}

base::Error makeDirectFailure(FallbackReason reason) {
  return base::Error(std::make_shared<directFailure>(std::move(reason)));
}

std::string ErrorCode(const base::Error& err) {
  const Error* e = err.as<Error>();
  return e ? e->Code : std::string();
}

FallbackReason DirectFailureReason(const base::Error& err) {
  const Error* e = err.as<Error>();
  if (e == nullptr || e->Code != SDK_DIRECT_UNAVAILABLE) return {};
  const directFailure* d = err.as<directFailure>();
  if (d == nullptr) return {};
  if (d->reason == FallbackReason::DIRECT_TIMEOUT || d->reason == FallbackReason::ICE_FAILED) {
    return d->reason;
  }
  return {};
}

bool validRemoteErrorCode(std::string_view code) {
  if (code.empty() || code.size() > 64) return false;
  if (code[0] < 'A' || code[0] > 'Z') return false;
  for (char c : code) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) return false;
  }
  return code.substr(0, 4) != "SDK_";
}

}  // namespace p2pcore

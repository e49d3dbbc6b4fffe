#include "p2pcore/errors.h"

#include <memory>

namespace p2pcore {

std::string Error::text() const {
  return cause_ ? code_ + ": " + cause_.text() : code_;
}

base::Error makeError(std::string_view code, base::Error cause) {
  return base::Error(std::make_shared<Error>(std::string(code), std::move(cause)));
}

base::Error makeError(std::string_view code, std::string causeText) {
  return makeError(code, base::Error::make(std::move(causeText)));
}

base::Error makeDirectFailure(FallbackReason reason) {
  return base::Error(std::make_shared<DirectFailure>(std::move(reason)));
}

std::string errorCode(const base::Error& err) {
  const Error* e = err.as<Error>();
  return e ? e->code() : std::string();
}

FallbackReason directFailureReason(const base::Error& err) {
  const Error* e = err.as<Error>();
  if (e == nullptr || e->code() != kSdkDirectUnavailable) return {};
  const DirectFailure* d = err.as<DirectFailure>();
  if (d == nullptr) return {};
  if (d->reason == FallbackReason::kDirectTimeout || d->reason == FallbackReason::kIceFailed) {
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
  // The prefixes of the system's own codes: the core's, the process's and the host client's.
  // A remote side that sends one could pass its fault off as the system's.
  for (std::string_view own : {"SDK_", "IPC_", "CLIENT_"}) {
    if (code.starts_with(own)) return false;
  }
  return true;
}

}  // namespace p2pcore

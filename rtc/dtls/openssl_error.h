// The reason text of OpenSSL's oldest queued error, with the queue cleared, so that the
// next call on this thread starts clean.
#pragma once

#include <openssl/err.h>

#include <string>

namespace rtc::dtls {

inline std::string openSslReason() {
  unsigned long code = ERR_get_error();
  std::string reason;
  if (code != 0) {
    const char* r = ERR_reason_error_string(code);
    reason = r != nullptr ? r : "error " + std::to_string(code);
  }
  ERR_clear_error();
  return reason;
}

}  // namespace rtc::dtls

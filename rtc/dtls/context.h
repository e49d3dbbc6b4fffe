// The OpenSSL context a peer connection's DTLS sessions start from: the protocol version,
// ciphers, groups, SRTP profiles and the local certificate. Building one costs about as
// much as a handshake flight, so a connection builds it with its certificate, before any
// description exists, rather than on the way to its first packet.
#pragma once

#include <memory>

#include "base/result.h"
#include "rtc/dtls/certificate.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace rtc::dtls {

class Context {
 public:
  static base::Result<std::shared_ptr<const Context>> create(
      std::shared_ptr<const Certificate> certificate);

  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  SSL_CTX* get() const { return ctx_; }
  const std::shared_ptr<const Certificate>& certificate() const { return certificate_; }

 private:
  Context(SSL_CTX* ctx, std::shared_ptr<const Certificate> certificate)
      : ctx_(ctx), certificate_(std::move(certificate)) {}

  SSL_CTX* ctx_;
  std::shared_ptr<const Certificate> certificate_;
};

}  // namespace rtc::dtls

// The peer name check of a TLS client connection, one for every client here: the
// signaling WebSocket (and its proxy) and TURN over TLS.
#pragma once

#include <optional>
#include <string>

typedef struct ssl_st SSL;

namespace base::tls {

// Sends `host` as SNI (names only) and makes the handshake require a certificate valid for
// it: a name without partial wildcards, or an IP address against the certificate's IP
// entries. False when OpenSSL refuses the name.
bool expectPeerName(SSL* ssl, const std::string& host, bool isAddress);

// Why certificate verification failed in a handshake, or nullopt when it did not.
std::optional<std::string> verifyFailure(const SSL* ssl);

}  // namespace base::tls

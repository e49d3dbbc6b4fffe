// TLS client settings shared by the gateway and proxy connections: TLS 1.2 or later, peer
// certificates verified against the platform's default trust store (which honours
// SSL_CERT_FILE and SSL_CERT_DIR), SNI and host name checks per connection.
#pragma once

#include <memory>
#include <string>

#include <boost/asio/ssl/context.hpp>
#include <boost/system/error_code.hpp>

#include "base/result.h"

namespace signaling {

base::Result<std::shared_ptr<boost::asio::ssl::context>> makeClientTlsContext();

// Sends `host` as SNI (names only) and requires the certificate to be valid for it.
base::Error expectPeer(SSL* ssl, const std::string& host, bool isAddress);

// "tls handshake failed", with the certificate verification failure when that was the cause.
base::Error tlsHandshakeError(SSL* ssl, const boost::system::error_code& ec);

}  // namespace signaling

// DTLS 1.2 over a datagram transport. OpenSSL runs on a custom BIO that hands each
// outgoing datagram straight to the layer below and reads one incoming datagram at a
// time, so record boundaries survive. The remote certificate is accepted only when it
// matches a fingerprint from the remote description. Retransmission timers run on the
// network thread's io_context.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/result.h"
#include "rtc/dtls/certificate.h"
#include "rtc/dtls/context.h"
#include "rtc/dtls/fingerprint.h"
#include "rtc/transport.h"

typedef struct ssl_st SSL;
typedef struct x509_store_ctx_st X509_STORE_CTX;

namespace rtc::dtls {

enum class Role { kClient, kServer };

struct Options {
  Role role = Role::kClient;
  std::shared_ptr<const Certificate> certificate;
  std::vector<Fingerprint> remoteFingerprints;
  // Largest datagram the handshake may produce.
  size_t mtu = 1200;
  // The handshake fails when it has not completed this long after start().
  std::chrono::milliseconds handshakeTimeout{15000};
  // Built ahead from the same certificate, or else when the transport is made.
  std::shared_ptr<const Context> context = nullptr;
};

// True for the first byte of a DTLS record (RFC 7983 demultiplexing).
inline bool looksLikeDtls(std::span<const uint8_t> datagram) {
  return !datagram.empty() && datagram[0] >= 20 && datagram[0] <= 63;
}

class DtlsTransport final : public DatagramTransport {
 public:
  // Called on every state change; the error is set for kFailed. A handler must not
  // destroy the transport from inside the call.
  using StateHandler = std::function<void(TransportState, const base::Error&)>;

  // Creating the transport starts listening on `lower` (which must outlive it); datagrams
  // that arrive before start() are kept and handled then.
  DtlsTransport(boost::asio::io_context& io, DatagramTransport& lower, Options options);
  ~DtlsTransport() override;
  DtlsTransport(const DtlsTransport&) = delete;
  DtlsTransport& operator=(const DtlsTransport&) = delete;

  void onStateChange(StateHandler handler) { stateHandler_ = std::move(handler); }

  // Begins the handshake (the client sends its hello).
  base::Error start();
  // Sends one record of application data; false unless connected.
  bool send(std::span<const uint8_t> data) override;
  // Sends close_notify and stops; idempotent.
  void close();

  TransportState state() const { return state_; }
  Role role() const { return options_.role; }
  // The most application data one datagram of `datagram` bytes carries with the cipher in
  // use; 0 before the handshake has chosen one.
  size_t payloadFor(size_t datagram);

  // A context's check of the remote certificate, for the session's own transport.
  static int verifyCertificate(X509_STORE_CTX* store, void* arg);

 private:
  friend struct BioGlue;

  base::Error prepare();
  void handleDatagram(std::span<const uint8_t> datagram);
  void continueHandshake();
  void readApplicationData();
  void armRetransmitTimer();
  void fail(base::Error error);
  void setState(TransportState state, base::Error error = {});
  base::Error sslError(const char* what, int ret);

  DatagramTransport& lower_;
  Options options_;
  StateHandler stateHandler_;
  TransportState state_ = TransportState::kNew;
  bool started_ = false;
  bool fingerprintMismatch_ = false;

  SSL* ssl_ = nullptr;  // set once the context and session are ready
  base::Error prepared_;
  // The datagram OpenSSL is reading, when inside handleDatagram.
  std::span<const uint8_t> inbound_;
  std::deque<std::vector<uint8_t>> early_;  // received before start()
  std::vector<uint8_t> readBuffer_;

  boost::asio::steady_timer retransmitTimer_;
  boost::asio::steady_timer handshakeTimer_;
  std::shared_ptr<int> alive_ = std::make_shared<int>(0);
};

}  // namespace rtc::dtls

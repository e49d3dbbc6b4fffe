/*
 * Runs one DTLS 1.2 session over a lower datagram transport. The constructor subscribes to the
 * lower layer and prepares the OpenSSL session. start() arms the handshake deadline, lets a client
 * send its first flight, and replays datagrams buffered before it. Each incoming datagram is
 * exposed to OpenSSL through inbound_ only while handleDatagram runs, driving either the handshake
 * or application reads, while the BIO's write callback sends straight to the lower transport.
 * Timer callbacks check a weak pointer to alive_ and the state, so they do nothing after
 * destruction or once the handshake has ended.
 */
#include "rtc/dtls/dtls_transport.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cstring>

#include "rtc/dtls/openssl_error.h"

namespace rtc::dtls {

namespace {
// Datagrams that arrive before start() beyond this count are dropped.
constexpr size_t kMaxEarlyDatagrams = 16;
// Size of the read buffer, allocated on the first application read.
constexpr size_t kReadBufferSize = 1 << 16;
// Retransmission starts at 150 ms (a first flight lost to a TURN permission race should
// not cost a second) and doubles up to 4 s; the handshake deadline bounds the total.
constexpr unsigned kInitialRetransmitUs = 150'000;
constexpr unsigned kMaxRetransmitUs = 4'000'000;

// OpenSSL passes the previous timeout. A value of 0 starts at 150 ms, which then doubles to 300,
// 600, 1200 and 2400 ms, and every later retransmission uses the 4 s cap.
unsigned retransmitTimer(SSL*, unsigned previousUs) {
  if (previousUs == 0) return kInitialRetransmitUs;
  return std::min(previousUs * 2, kMaxRetransmitUs);
}

}  // namespace

// OpenSSL callbacks that reach into the transport.
struct BioGlue {
  static BIO_METHOD* method() {
    // Built once on first use and shared by every transport; each BIO carries its own transport
    // pointer as data.
    static BIO_METHOD* m = [] {
      BIO_METHOD* meth = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagram");
      BIO_meth_set_write(meth, write);
      BIO_meth_set_read(meth, read);
      BIO_meth_set_ctrl(meth, ctrl);
      BIO_meth_set_create(meth, create);
      BIO_meth_set_destroy(meth, destroy);
      return meth;
    }();
    return m;
  }

  static int create(BIO* b) {
    BIO_set_data(b, nullptr);
    BIO_set_init(b, 1);
    return 1;
  }
  static int destroy(BIO* b) {
    BIO_set_data(b, nullptr);
    return 1;
  }
  static int write(BIO* b, const char* data, int len) {
    auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
    if (t != nullptr && len > 0) {
      // Each write from OpenSSL is one whole datagram and is sent as is.
      t->lower_.send({reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(len)});
    }
    return len;  // a datagram path may drop; DTLS retransmits what matters
  }
  static int read(BIO* b, char* out, int len) {
    // With no datagram pending, the retry flag makes OpenSSL report WANT_READ rather than end of
    // input.
    BIO_clear_retry_flags(b);
    auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
    if (t == nullptr || t->inbound_.empty() || len <= 0) {
      BIO_set_retry_read(b);
      return -1;
    }
    size_t n = std::min(static_cast<size_t>(len), t->inbound_.size());
    std::memcpy(out, t->inbound_.data(), n);
    // Each datagram is handed over only once: bytes beyond len are not kept, and the next read
    // waits for the next datagram.
    t->inbound_ = {};
    return static_cast<int>(n);
  }
  static long ctrl(BIO* b, int cmd, long, void*) {
    auto* t = static_cast<DtlsTransport*>(BIO_get_data(b));
    switch (cmd) {
      case BIO_CTRL_FLUSH:
        return 1;
      case BIO_CTRL_DGRAM_QUERY_MTU:
        // Returns the configured MTU; every other control command, including unknown ones, reports
        // 0.
        return t != nullptr ? static_cast<long>(t->options_.mtu) : 0;
      default:
        return 0;
    }
  }
};

// The whole chain check is replaced: the only thing that makes a DTLS peer trusted here is
// a certificate whose digest the remote description announced.
int DtlsTransport::verifyCertificate(X509_STORE_CTX* store, void*) {
  // OpenSSL keeps the SSL session in the store context, and prepare() put the transport in the
  // session's app data.
  auto* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  auto* t = ssl != nullptr ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
  if (t == nullptr) return 0;
  X509* cert = X509_STORE_CTX_get0_cert(store);
  if (cert != nullptr && certificateMatches(cert, t->options_.remoteFingerprints)) return 1;
  // Recorded so that continueHandshake reports a fingerprint mismatch instead of a generic OpenSSL
  // error.
  t->fingerprintMismatch_ = true;
  X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
  return 0;
}

DtlsTransport::DtlsTransport(boost::asio::io_context& io, DatagramTransport& lower, Options options)
    : lower_(lower), options_(std::move(options)), retransmitTimer_(io), handshakeTimer_(io) {
  // This handler is cleared in the destructor before the session is freed.
  lower_.onReceive([this](std::span<const uint8_t> d) { handleDatagram(d); });
  // The session is made here, while ICE still checks, so the handshake begins the moment
  // a path works.
  prepared_ = prepare();
}

base::Error DtlsTransport::prepare() {
  // A context built ahead is reused. Otherwise one is made from the certificate, and any error is
  // kept in prepared_ for start() to return.
  if (!options_.context) {
    auto made = Context::create(options_.certificate);
    if (!made.ok()) return made.error();
    options_.context = std::move(*made);
  }
  SSL* ssl = SSL_new(options_.context->get());
  BIO* bio = BIO_new(BioGlue::method());
  if (ssl == nullptr || bio == nullptr) {
    SSL_free(ssl);
    BIO_free(bio);
    return base::Error::make("DTLS session creation failed");
  }
  BIO_set_data(bio, this);
  // One BIO serves both reading and writing, and the session takes ownership of it, so SSL_free
  // frees it too.
  SSL_set_bio(ssl, bio, bio);
  SSL_set_app_data(ssl, this);
  // Caps handshake datagrams at the configured MTU.
  SSL_set_mtu(ssl, static_cast<long>(options_.mtu));
  DTLS_set_timer_cb(ssl, &retransmitTimer);
  if (options_.role == Role::kClient) {
    SSL_set_connect_state(ssl);
  } else {
    SSL_set_accept_state(ssl);
  }
  ssl_ = ssl;
  return {};
}

DtlsTransport::~DtlsTransport() {
  // New datagrams are stopped first. Then the BIO and session are detached from this object, so
  // any OpenSSL callback during SSL_free finds no transport.
  lower_.onReceive(nullptr);
  if (ssl_ != nullptr) {
    BIO_set_data(SSL_get_rbio(ssl_), nullptr);
    SSL_set_app_data(ssl_, nullptr);
    SSL_free(ssl_);
  }
}

base::Error DtlsTransport::start() {
  if (started_) return base::Error::make("DTLS transport already started");
  // Without a certificate or a context, preparation failed. The error returns before started_ is
  // set, so incoming datagrams keep being buffered.
  if (!options_.certificate && !options_.context) return prepared_;
  started_ = true;
  // started_ is already set here, so a transport whose session could not be made stays in kNew,
  // and later calls report "already started".
  if (ssl_ == nullptr) return prepared_;
  setState(TransportState::kConnecting);
  std::weak_ptr<int> alive = alive_;
  handshakeTimer_.expires_after(options_.handshakeTimeout);
  handshakeTimer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired() || state_ != TransportState::kConnecting) return;
    fail(base::Error::make("DTLS handshake timed out"));
  });

  // Only the client speaks first. A server waits for the client hello, which may already be among
  // the early datagrams.
  if (options_.role == Role::kClient) continueHandshake();
  // The buffered datagrams are moved out first so that handleDatagram, now seeing started_,
  // processes them instead of buffering them again. The replay stops if a delivery destroys the
  // transport.
  auto early = std::move(early_);
  early_.clear();
  for (auto& d : early) {
    if (alive.expired()) break;
    handleDatagram(d);
  }
  return {};
}

void DtlsTransport::handleDatagram(std::span<const uint8_t> datagram) {
  // Datagrams whose first byte is outside the DTLS range are ignored.
  if (!looksLikeDtls(datagram)) return;
  if (!started_) {
    if (early_.size() < kMaxEarlyDatagrams) early_.emplace_back(datagram.begin(), datagram.end());
    return;
  }
  if (state_ != TransportState::kConnecting && state_ != TransportState::kConnected) return;
  // inbound_ points at the caller's bytes only during this call: BioGlue::read consumes it, and it
  // is cleared before returning.
  inbound_ = datagram;
  if (state_ == TransportState::kConnecting) continueHandshake();
  // Not an else: when this datagram completes the handshake, reading is attempted at once as well.
  if (state_ == TransportState::kConnected) readApplicationData();
  inbound_ = {};
}

void DtlsTransport::continueHandshake() {
  int ret = SSL_do_handshake(ssl_);
  if (ret == 1) {
    retransmitTimer_.cancel();
    handshakeTimer_.cancel();
    setState(TransportState::kConnected);
    return;
  }
  int err = SSL_get_error(ssl_, ret);
  // The handshake is waiting on the peer, so the timer lets OpenSSL resend its last flight if
  // nothing arrives.
  if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) {
    armRetransmitTimer();
    return;
  }
  if (fingerprintMismatch_) {
    // The mismatch itself is the cause, so OpenSSL's queued errors are dropped rather than
    // reported.
    ERR_clear_error();
    fail(base::Error::make("remote certificate does not match the fingerprint"));
    return;
  }
  fail(sslError("DTLS handshake failed", err));
}

void DtlsTransport::readApplicationData() {
  if (readBuffer_.empty()) readBuffer_.resize(kReadBufferSize);
  std::weak_ptr<int> alive = alive_;
  // Loops until OpenSSL needs another datagram, the peer closes, or an error fails the transport.
  while (state_ == TransportState::kConnected) {
    int n = SSL_read(ssl_, readBuffer_.data(), static_cast<int>(readBuffer_.size()));
    if (n > 0) {
      deliver({readBuffer_.data(), static_cast<size_t>(n)});
      // The delivery callback may destroy the transport, so nothing of this object is touched
      // after that.
      if (alive.expired()) return;
      continue;
    }
    int err = SSL_get_error(ssl_, n);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) break;
    if (err == SSL_ERROR_ZERO_RETURN) {
      setState(TransportState::kClosed);  // the peer sent close_notify
      break;
    }
    fail(sslError("DTLS connection failed", err));
    break;
  }
}

void DtlsTransport::armRetransmitTimer() {
  timeval tv{};
  // Returns without arming when OpenSSL has no retransmission pending.
  if (DTLSv1_get_timeout(ssl_, &tv) != 1) return;
  std::weak_ptr<int> alive = alive_;
  retransmitTimer_.expires_after(std::chrono::seconds(tv.tv_sec) +
                                 std::chrono::microseconds(tv.tv_usec));
  retransmitTimer_.async_wait([this, alive](const boost::system::error_code& ec) {
    if (ec || alive.expired() || state_ != TransportState::kConnecting) return;
    // A negative result means OpenSSL gave up after too many timeouts. Otherwise it may have
    // resent the flight, and the next timeout is armed.
    if (DTLSv1_handle_timeout(ssl_) < 0) {
      fail(base::Error::make("DTLS handshake failed: too many retransmissions"));
      return;
    }
    armRetransmitTimer();
  });
}

bool DtlsTransport::send(std::span<const uint8_t> data) {
  if (state_ != TransportState::kConnected || data.empty()) return false;
  // The whole span is passed to a single SSL_write call.
  int n = SSL_write(ssl_, data.data(), static_cast<int>(data.size()));
  if (n <= 0) {
    // A failure leaves no OpenSSL errors queued to confuse later calls.
    ERR_clear_error();
    return false;
  }
  return true;
}

size_t DtlsTransport::payloadFor(size_t datagram) {
  if (ssl_ == nullptr || state_ != TransportState::kConnected) return 0;
  // DTLS_get_data_mtu works from the session's MTU, so the MTU is set to the requested size for
  // the query and then restored to the configured one.
  SSL_set_mtu(ssl_, static_cast<long>(datagram));
  const size_t payload = DTLS_get_data_mtu(ssl_);
  SSL_set_mtu(ssl_, static_cast<long>(options_.mtu));
  return payload;
}

void DtlsTransport::close() {
  // Closing after a failure keeps kFailed and its error.
  if (state_ == TransportState::kClosed || state_ == TransportState::kFailed) return;
  if (state_ == TransportState::kConnected) {
    SSL_shutdown(ssl_);  // close_notify; no reply is awaited
    ERR_clear_error();
  }
  retransmitTimer_.cancel();
  handshakeTimer_.cancel();
  setState(TransportState::kClosed);
}

void DtlsTransport::fail(base::Error error) {
  // Only the first failure is reported. Later failures, and failures after close, are ignored.
  if (state_ == TransportState::kClosed || state_ == TransportState::kFailed) return;
  retransmitTimer_.cancel();
  handshakeTimer_.cancel();
  setState(TransportState::kFailed, std::move(error));
}

void DtlsTransport::setState(TransportState state, base::Error error) {
  // Handlers see only real changes, so setting the same state again calls nothing.
  if (state_ == state) return;
  state_ = state;
  if (stateHandler_) stateHandler_(state, error);
}

base::Error DtlsTransport::sslError(const char* what, int sslErr) {
  std::string reason = openSslReason();
  // When OpenSSL queued no reason, the SSL_get_error code is reported instead, e.g. "ssl error 1".
  if (reason.empty()) reason = "ssl error " + std::to_string(sslErr);
  return base::Error::make(std::string(what) + ": " + reason);
}

}  // namespace rtc::dtls

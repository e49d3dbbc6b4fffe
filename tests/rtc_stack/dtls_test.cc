/*
 * Tests the DTLS transport over an in-memory datagram link driven by one io_context. It covers
 * certificate generation and fingerprints, fingerprint parsing and the rule that only the
 * strongest listed hash decides, and handshakes over clean, lossy and reordering links. It also
 * checks failure on a wrong fingerprint or a silent peer, and the refusal of a renegotiation that
 * a raw OpenSSL server asks for. Endpoint records each transport's state changes, last error and
 * received datagrams through callbacks, which the tests poll with runUntil while the io context
 * runs.
 */
#include "rtc/dtls/dtls_transport.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <string>

#include "tests/rtc_stack/memory_link.h"
#include "tests/rtc_stack/run_until.h"

namespace rtc::dtls {
namespace {

using testing::LinkOptions;
using testing::MemoryLink;
using testing::runUntil;

std::shared_ptr<const Certificate> newCertificate() {
  auto cert = Certificate::generate();
  // EXPECT rather than ASSERT, because gtest's ASSERT cannot be used in a function that returns a
  // value.
  EXPECT_TRUE(cert.ok()) << cert.error().text();
  return *cert;
}

struct Endpoint {
  // Each Endpoint makes its own certificate on construction, so both peers' fingerprints exist
  // before either calls make.
  std::shared_ptr<const Certificate> cert = newCertificate();
  std::unique_ptr<DtlsTransport> dtls;
  std::vector<TransportState> states;
  base::Error error;
  std::vector<std::string> received;

  void make(boost::asio::io_context& io, DatagramTransport& lower, Role role,
            std::vector<Fingerprint> remote,
            std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
    dtls = std::make_unique<DtlsTransport>(io, lower,
                                           Options{role, cert, std::move(remote), 1200, timeout});
    // Every state is kept in order. The error is kept only when one is set, so a later change
    // without an error does not clear it.
    dtls->onStateChange([this](TransportState s, const base::Error& e) {
      states.push_back(s);
      if (e) error = e;
    });
    dtls->onReceive(
        [this](std::span<const uint8_t> d) { received.emplace_back(d.begin(), d.end()); });
  }
  // Connected or one of the two end states: the point where a handshake wait can stop.
  bool settled() const {
    auto s = dtls->state();
    return s == TransportState::kConnected || s == TransportState::kFailed ||
           s == TransportState::kClosed;
  }
};

// A view into the string's bytes, valid only while the string lives.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(Certificate, FreshKeyAndMatchingSha256Fingerprint) {
  auto a = newCertificate(), b = newCertificate();
  EXPECT_EQ(a->fingerprint().algorithm, "sha-256");
  // 32 bytes, the size of a SHA-256 digest.
  EXPECT_EQ(a->fingerprint().digest.size(), 32u);
  EXPECT_NE(a->fingerprint(), b->fingerprint());
  EXPECT_TRUE(certificateMatches(a->x509(), {a->fingerprint()}));
  EXPECT_FALSE(certificateMatches(a->x509(), {b->fingerprint()}));
  // The text form must parse back to an equal fingerprint.
  auto again = parseFingerprint(a->fingerprint().toString());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, a->fingerprint());
}

TEST(Fingerprint, ParsesOnlyWellFormedDigests) {
  const std::string d32 =
      "8D:AC:8C:01:54:91:63:1D:2F:87:04:59:3C:A2:91:7E:BF:0A:10:9F:F9:E9:0E:85:4A:22:73:EC:85:AF:"
      "C7:ED";
  struct Case {
    std::string text;
    bool ok;
  } cases[] = {
      {"sha-256 " + d32, true},
      {"SHA-256 " + d32, true},
      {"sha-256 " + d32 + " ", true},
      {"sha-256 " + d32.substr(0, d32.size() - 3), false},  // short
      {"sha-1 " + d32, false},                              // wrong length for the hash
      {"sha-1 " + d32.substr(0, 59), false},                // too weak, whatever its length
      {"sha-224 " + d32.substr(0, 83), false},              // too weak
      {"md5 00:11:22:33:44:55:66:77:88:99:AA:BB:CC:DD:EE:FF", false},
      {"sha-256 " + d32 + ":", false},
      {"sha-256 8DAC" + d32.substr(5), false},
      {"sha-256", false},
      {"", false},
  };
  // A trailing space passes and the hash name is matched without regard to case. A trailing colon
  // fails, and so does a missing colon between the first two bytes.
  for (const auto& c : cases) {
    EXPECT_EQ(parseFingerprint(c.text).ok(), c.ok) << c.text;
  }
}

// Only the strongest hash listed decides: a right sha-1 beside a wrong sha-256 is a
// downgrade, not a match. Hashes weaker than sha-256 never match, alone or not.
TEST(Fingerprint, OnlyTheStrongestListedHashCounts) {
  auto cert = newCertificate();
  auto other = newCertificate();
  auto of = [](const std::shared_ptr<const Certificate>& c, const char* hash) {
    auto f = fingerprintOf(c->x509(), hash);
    EXPECT_TRUE(f.ok());
    return *f;
  };
  struct Case {
    const char* name;
    std::vector<Fingerprint> listed;
    bool matches;
  } cases[] = {
      {"sha-1 alone", {of(cert, "sha-1")}, false},
      {"sha-224 alone", {of(cert, "sha-224")}, false},
      {"sha-256 alone", {of(cert, "sha-256")}, true},
      {"sha-384 alone", {of(cert, "sha-384")}, true},
      {"sha-512 alone", {of(cert, "sha-512")}, true},
      {"right sha-1, wrong sha-256", {of(cert, "sha-1"), of(other, "sha-256")}, false},
      {"wrong sha-256 first, right sha-1", {of(other, "sha-256"), of(cert, "sha-1")}, false},
      {"wrong sha-1, right sha-256", {of(other, "sha-1"), of(cert, "sha-256")}, true},
      {"right sha-256, wrong sha-512", {of(cert, "sha-256"), of(other, "sha-512")}, false},
      {"two sha-256, one right", {of(other, "sha-256"), of(cert, "sha-256")}, true},
      {"none", {}, false},
  };
  for (const auto& c : cases) {
    // Each list is checked against cert, never other, so "right" and "wrong" refer to cert.
    EXPECT_EQ(certificateMatches(cert->x509(), c.listed), c.matches) << c.name;
  }
}

struct HandshakeCase {
  const char* name;
  LinkOptions link;
};

class DtlsHandshake : public ::testing::TestWithParam<HandshakeCase> {};

TEST_P(DtlsHandshake, ConnectsAndCarriesDatagramsBothWays) {
  boost::asio::io_context io;
  MemoryLink link(io, GetParam().link);
  Endpoint client, server;
  client.make(io, link.a(), Role::kClient, {server.cert->fingerprint()});
  server.make(io, link.b(), Role::kServer, {client.cert->fingerprint()});
  // The server starts late: the client's first flight waits for it.
  ASSERT_FALSE(client.dtls->start());
  io.poll();
  ASSERT_FALSE(server.dtls->start());
  ASSERT_TRUE(runUntil(io, [&] { return client.settled() && server.settled(); }));
  ASSERT_EQ(client.dtls->state(), TransportState::kConnected) << client.error.text();
  ASSERT_EQ(server.dtls->state(), TransportState::kConnected) << server.error.text();

  // Application datagrams after the handshake; a lossy link may drop some, so keep
  // sending until one gets through each way.
  ASSERT_TRUE(runUntil(io, [&] {
    if (client.received.empty()) server.dtls->send(bytes("to client"));
    if (server.received.empty()) client.dtls->send(bytes("to server"));
    return !client.received.empty() && !server.received.empty();
  }));
  EXPECT_EQ(client.received[0], "to client");
  EXPECT_EQ(server.received[0], "to server");

  client.dtls->close();
  // A local close takes effect at once, and sends after it are refused.
  EXPECT_EQ(client.dtls->state(), TransportState::kClosed);
  EXPECT_FALSE(client.dtls->send(bytes("late")));
  if (GetParam().link.loss == 0 && GetParam().link.reorder == 0) {
    // close_notify is not retransmitted, so only a perfect link promises it arrives.
    ASSERT_TRUE(runUntil(io, [&] { return server.dtls->state() == TransportState::kClosed; }));
    EXPECT_FALSE(server.dtls->send(bytes("late")));
  }
}

INSTANTIATE_TEST_SUITE_P(Links, DtlsHandshake,
                         ::testing::Values(HandshakeCase{"clean", {}},
                                           HandshakeCase{"lossy", {0.3, 0, 7}},
                                           HandshakeCase{"reordering", {0, 0.5, 3}},
                                           HandshakeCase{"lossy_reordering", {0.2, 0.3, 11}}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(DtlsFailure, FingerprintMismatchFailsTheSideThatChecks) {
  for (Role checking : {Role::kClient, Role::kServer}) {
    boost::asio::io_context io;
    MemoryLink link(io);
    Endpoint client, server;
    auto stranger = newCertificate();
    auto wrong = std::vector<Fingerprint>{stranger->fingerprint()};
    // The side under test is given the stranger's fingerprint; the other side gets the true one.
    client.make(io, link.a(), Role::kClient,
                checking == Role::kClient ? wrong : std::vector{server.cert->fingerprint()});
    server.make(io, link.b(), Role::kServer,
                checking == Role::kServer ? wrong : std::vector{client.cert->fingerprint()});
    ASSERT_FALSE(server.dtls->start());
    ASSERT_FALSE(client.dtls->start());
    ASSERT_TRUE(runUntil(io, [&] { return client.settled() && server.settled(); }));
    Endpoint& checker = checking == Role::kClient ? client : server;
    Endpoint& other = checking == Role::kClient ? server : client;
    EXPECT_EQ(checker.dtls->state(), TransportState::kFailed);
    EXPECT_EQ(checker.error.text(), "remote certificate does not match the fingerprint");
    // The checking side's failure must also reach its peer and fail the peer.
    EXPECT_EQ(other.dtls->state(), TransportState::kFailed) << "the alert reaches the other side";
    EXPECT_TRUE(checker.received.empty());
  }
}

TEST(DtlsFailure, SilentPeerTimesOutAndGarbageIsIgnored) {
  boost::asio::io_context io;
  MemoryLink link(io);
  Endpoint client;
  // A 1.5 s handshake timeout, paired with a fingerprint of a certificate no peer holds.
  client.make(io, link.a(), Role::kClient, {newCertificate()->fingerprint()},
              std::chrono::milliseconds(1500));
  // The peer answers only with junk that a DTLS stack must drop silently: not DTLS at
  // all, a truncated header, a record shorter than its length, and application data
  // under an epoch that does not exist.
  link.b().onReceive([&](std::span<const uint8_t>) {
    const std::vector<std::vector<uint8_t>> junk = {
        {0x00, 0x01, 0x02},
        {22, 0xfe},
        {22, 0xfe, 0xfd, 0, 0, 0, 0, 0, 0, 0, 1, 0x40, 0x00, 1, 2},
        {23, 0xfe, 0xfd, 0, 1, 0, 0, 0, 0, 0, 1, 0, 4, 1, 2, 3, 4}};
    for (const auto& j : junk) link.b().send(j);
  });
  ASSERT_FALSE(client.dtls->start());
  ASSERT_TRUE(runUntil(io, [&] { return client.settled(); }));
  EXPECT_EQ(client.dtls->state(), TransportState::kFailed);
  EXPECT_EQ(client.error.text(), "DTLS handshake timed out");
  // More than two datagrams from the client means the hello went out again while the peer sent
  // only junk.
  EXPECT_GT(link.a().sent(), 2u) << "the client hello was retransmitted";
}

// A DTLS server of OpenSSL's own, without our settings, over memory BIOs: a remote that
// may ask for whatever the protocol allows.
class RawServer final : public DatagramTransport {
 public:
  explicit RawServer(const Certificate& cert) {
    ctx_ = SSL_CTX_new(DTLS_server_method());
    SSL_CTX_use_certificate(ctx_, cert.x509());
    SSL_CTX_use_PrivateKey(ctx_, cert.key());
    // Asks the client for a certificate but accepts any, so the client must present one while the
    // server checks nothing.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, [](int, X509_STORE_CTX*) { return 1; });
    ssl_ = SSL_new(ctx_);
    in_ = BIO_new(BIO_s_mem());
    out_ = BIO_new(BIO_s_mem());
    // An empty memory BIO then reads as "retry" rather than end of file, as a datagram engine
    // waiting for input needs.
    BIO_set_mem_eof_return(in_, -1);
    BIO_set_mem_eof_return(out_, -1);
    // The SSL takes ownership of both BIOs here, which is why the destructor frees only the SSL
    // and its context.
    SSL_set_bio(ssl_, in_, out_);
    SSL_set_accept_state(ssl_);
  }
  ~RawServer() override {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }

  // The client's datagrams.
  bool send(std::span<const uint8_t> d) override {
    // The bytes go into the SSL's input BIO, and a copy is kept so the test can see what the
    // client sent.
    BIO_write(in_, d.data(), static_cast<int>(d.size()));
    fromClient.emplace_back(d.begin(), d.end());
    return true;
  }
  // Handles what came in and hands what it wrote to the client, as one datagram.
  void step() {
    if (!SSL_is_init_finished(ssl_)) {
      SSL_do_handshake(ssl_);
    } else {
      char buf[256];
      SSL_read(ssl_, buf, sizeof buf);
    }
    // The retry results expected from reading without input would otherwise pile up on the
    // thread's OpenSSL error queue.
    ERR_clear_error();
    // Everything the server wrote since the last step is read out and delivered to the client as
    // one datagram.
    std::vector<uint8_t> out(BIO_ctrl_pending(out_));
    if (out.empty()) return;
    BIO_read(out_, out.data(), static_cast<int>(out.size()));
    deliver(out);
  }
  SSL* ssl() { return ssl_; }

  std::vector<std::vector<uint8_t>> fromClient;

 private:
  SSL_CTX* ctx_;
  SSL* ssl_;
  BIO* in_;
  BIO* out_;
};

// Neither side renegotiates: a remote server's request for one is not followed, so it cannot
// make the session run handshake after handshake.
TEST(DtlsRenegotiation, ARemoteRequestIsNotFollowed) {
  boost::asio::io_context io;
  auto serverCert = newCertificate();
  RawServer server(*serverCert);
  Endpoint client;
  client.make(io, server, Role::kClient, {serverCert->fingerprint()});
  ASSERT_FALSE(client.dtls->start());
  ASSERT_TRUE(runUntil(io, [&] {
    server.step();
    return client.settled();
  }));
  ASSERT_EQ(client.dtls->state(), TransportState::kConnected) << client.error.text();

  // Cleared so only the client's traffic after the request is judged.
  server.fromClient.clear();
  // SSL_renegotiate only schedules the request; the handshake call that follows writes it into the
  // output BIO.
  ASSERT_EQ(SSL_renegotiate(server.ssl()), 1);
  SSL_do_handshake(server.ssl());
  // Twenty rounds in which the server passes on what it wrote and the client's io context answers.
  for (int i = 0; i < 20; ++i) {
    server.step();
    io.poll();
  }
  // Refused with an alert; the server may then give up on the session, its own choice.
  ASSERT_FALSE(server.fromClient.empty());
  // Every datagram the client sent after the request must start with the byte the message names;
  // any other first byte fails the test.
  for (const auto& d : server.fromClient) {
    ASSERT_FALSE(d.empty());
    EXPECT_EQ(d[0], 21) << "the client answered with something other than an alert";
  }
}

}  // namespace
}  // namespace rtc::dtls

// Two DTLS+SCTP stacks joined by a MemoryLink on one io_context: SCTP starts on each
// side as soon as its DTLS transport connects, as a peer connection does it.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "rtc/dtls/dtls_transport.h"
#include "rtc/sctp/sctp_transport.h"
#include "tests/rtc_stack/memory_link.h"
#include "tests/rtc_stack/run_until.h"

namespace rtc::testing {

struct StackSide {
  std::shared_ptr<const dtls::Certificate> cert;
  std::unique_ptr<dtls::DtlsTransport> dtls;
  std::shared_ptr<sctp::SctpTransport> sctp;
  sctp::SctpTransport::Handlers handlers;  // set before start()
  sctp::Options sctpOptions;
  // Runs once the association exists, before it starts.
  std::function<void(const std::shared_ptr<sctp::SctpTransport>&)> created;
};

class StackPair {
 public:
  explicit StackPair(LinkOptions link = {}) : link_(io, link) {
    for (auto* s : {&client, &server}) {
      auto cert = dtls::Certificate::generate();
      EXPECT_TRUE(cert.ok());
      s->cert = *cert;
    }
  }
  ~StackPair() {
    for (auto* s : {&client, &server}) {
      if (s->sctp) s->sctp->close();
    }
  }

  void start() {
    build(client, server, link_.a(), dtls::Role::kClient);
    build(server, client, link_.b(), dtls::Role::kServer);
    EXPECT_FALSE(server.dtls->start());
    EXPECT_FALSE(client.dtls->start());
  }

  bool connect() {
    start();
    return runUntil(io, [&] {
      return client.sctp && server.sctp && client.sctp->state() == TransportState::kConnected &&
             server.sctp->state() == TransportState::kConnected;
    });
  }

  MemoryLink& link() { return link_; }

  std::shared_ptr<boost::asio::io_context> ioPtr = std::make_shared<boost::asio::io_context>();
  boost::asio::io_context& io = *ioPtr;

 private:
  MemoryLink link_;  // outlives the transports above it

 public:
  StackSide client, server;

 private:
  void build(StackSide& self, StackSide& peer, DatagramTransport& lower, dtls::Role role) {
    self.dtls = std::make_unique<dtls::DtlsTransport>(
        io, lower, dtls::Options{role, self.cert, {peer.cert->fingerprint()}});
    self.dtls->onStateChange([this, &self](TransportState s, const base::Error&) {
      if (s != TransportState::kConnected) return;
      self.sctp = sctp::SctpTransport::create(io, *self.dtls, self.sctpOptions, self.handlers);
      if (self.created) self.created(self.sctp);
      EXPECT_FALSE(self.sctp->start());
    });
  }
};

}  // namespace rtc::testing

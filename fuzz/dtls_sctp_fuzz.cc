// Datagrams from the network reach a DTLS server mid-handshake and an SCTP association
// directly. The input is a sequence of datagrams, each a two-byte length and its bytes.
#include <usrsctp.h>

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include <boost/asio/io_context.hpp>

#include "rtc/dtls/dtls_transport.h"
#include "rtc/sctp/sctp_transport.h"
#include "rtc/sctp/usrsctp_runtime.h"

namespace {

class Sink final : public rtc::DatagramTransport {
 public:
  bool send(std::span<const uint8_t>) override { return true; }
  void inject(std::span<const uint8_t> d) { deliver(d); }
};

std::vector<std::span<const uint8_t>> split(const uint8_t* data, size_t size) {
  std::vector<std::span<const uint8_t>> out;
  size_t i = 0;
  while (i + 2 <= size) {
    size_t len = size_t(data[i]) << 8 | data[i + 1];
    i += 2;
    if (len > size - i) len = size - i;
    out.emplace_back(data + i, len);
    i += len;
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static auto cert = *rtc::dtls::Certificate::generate();
  static bool once = [] {
    rtc::sctp::usrsctp::ensureInitialised();
    usrsctp_enable_crc32c_offload();  // let random packets past the checksum
    return true;
  }();
  (void)once;
  boost::asio::io_context io;
  auto datagrams = split(data, size);

  Sink dtlsLower;
  rtc::dtls::DtlsTransport dtls(io, dtlsLower,
                                {rtc::dtls::Role::kServer, cert, {cert->fingerprint()}});
  (void)dtls.start();
  for (auto d : datagrams) dtlsLower.inject(d);

  Sink sctpLower;
  auto sctp = rtc::sctp::SctpTransport::create(io, sctpLower, {}, {});
  (void)sctp->start();
  for (auto d : datagrams) sctpLower.inject(d);
  io.poll();
  sctp->close();
  io.poll();
  return 0;
}

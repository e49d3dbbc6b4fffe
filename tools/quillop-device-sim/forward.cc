/*
 * Relays one tunnelled request to a plain-HTTP server as a blocking, synchronous exchange on a
 * private io_context, so the calling thread waits for the reply or a failure. Hop-by-hop headers
 * are stripped in both directions, and Host and Connection: close are set afresh. Every failure
 * becomes a 502 reply rather than an error.
 */
#include "tools/quillop-device-sim/forward.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "base/ascii.h"

namespace devsim {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using Tcp = asio::ip::tcp;

constexpr auto kForwardTimeout = std::chrono::seconds(60);
// The response body is capped at 64 MiB; a larger body makes the read fail, which gives a 502.
constexpr uint64_t kMaxForwardBody = 64u << 20;

bool hopByHop(std::string_view name) {
  for (auto h : {"Connection", "Keep-Alive", "Transfer-Encoding", "Content-Length", "Host",
                 "Upgrade", "TE", "Trailer", "Proxy-Connection"}) {
    if (base::ascii::equalFold(name, h)) return true;
  }
  return false;
}

TunnelReply badGateway(const char* why) {
  TunnelReply r;
  r.status = 502;
  r.headers["Content-Type"] = {"text/plain; charset=utf-8"};
  r.body = std::string("forwarding failed: ") + why + "\n";
  return r;
}

}  // namespace

TunnelReply forwardRequest(const std::string& base, const TunnelRequest& request) {
  std::string authority = base.substr(std::string_view("http://").size());
  if (auto slash = authority.find('/'); slash != std::string::npos) authority.resize(slash);
  // rfind takes the last colon, so "[::1]:8080" splits into host "[::1]" and port "8080", and the
  // brackets are removed below. With no colon at all, the port defaults to 80.
  auto colon = authority.rfind(':');
  std::string host = colon == std::string::npos ? authority : authority.substr(0, colon);
  std::string port = colon == std::string::npos ? "80" : authority.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[') host = host.substr(1, host.size() - 2);

  asio::io_context io;
  beast::tcp_stream stream(io);
  beast::error_code ec;
  Tcp::resolver resolver(io);
  auto endpoints = resolver.resolve(host, port, ec);
  if (ec) return badGateway("cannot resolve the server");
  stream.expires_after(kForwardTimeout);
  stream.connect(endpoints, ec);
  if (ec) return badGateway("cannot connect to the server");

  http::request<http::string_body> req;
  req.method_string(request.method);
  req.target(request.path);
  req.version(11);
  for (const auto& [name, values] : request.headers) {
    // Content-Length and Transfer-Encoding are dropped with the rest because prepare_payload
    // recomputes the framing from the body.
    if (hopByHop(name)) continue;
    for (const auto& v : values) req.insert(name, v);
  }
  // The whole authority, port included, becomes the Host header.
  req.set(http::field::host, authority);
  // Connection: close lets the server end its response by closing; each request gets its own
  // connection, which is never reused.
  req.set(http::field::connection, "close");
  req.body() = request.body;
  req.prepare_payload();
  http::write(stream, req, ec);
  if (ec) return badGateway("cannot send the request");

  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kMaxForwardBody);
  http::read(stream, buffer, parser, ec);
  if (ec) return badGateway("no valid answer");
  auto& res = parser.get();

  TunnelReply r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& field : res) {
    std::string name(field.name_string());
    // Framing headers from the server are dropped, so the tunnel reply carries only end-to-end
    // headers and the decoded body.
    if (hopByHop(name)) continue;
    r.headers[name].push_back(std::string(field.value()));
  }
  r.body = std::move(res.body());
  // The shutdown error is ignored because the reply is already complete.
  stream.socket().shutdown(Tcp::socket::shutdown_both, ec);
  return r;
}

}  // namespace devsim

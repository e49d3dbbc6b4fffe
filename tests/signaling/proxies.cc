#include "tests/signaling/proxies.h"

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "tests/signaling/wss_server.h"

extern char** environ;

namespace signaling::testing {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
using Tcp = asio::ip::tcp;
using boost::system::error_code;

// One relayed connection: TLS on the client side, TCP on the other.
class Relay : public std::enable_shared_from_this<Relay> {
 public:
  Relay(Tcp::socket client, ssl::context& tls, uint16_t targetPort)
      : client_(std::move(client), tls), target_(client_.get_executor()), targetPort_(targetPort) {}

  void start() {
    client_.async_handshake(ssl::stream_base::server, [self = shared_from_this()](error_code ec) {
      if (ec) return self->stop();
      Tcp::endpoint to(asio::ip::make_address(kProxyAddress), self->targetPort_);
      self->target_.async_connect(to, [self](error_code ec) {
        if (ec) return self->stop();
        self->pump(self->client_, self->target_, self->up_);
        self->pump(self->target_, self->client_, self->down_);
      });
    });
  }

 private:
  template <class From, class To>
  void pump(From& from, To& to, std::array<char, 16384>& buf) {
    from.async_read_some(asio::buffer(buf),
                         [self = shared_from_this(), &from, &to, &buf](error_code ec, size_t n) {
                           if (ec) return self->stop();
                           asio::async_write(to, asio::buffer(buf.data(), n),
                                             [self, &from, &to, &buf](error_code ec, size_t) {
                                               if (ec) return self->stop();
                                               self->pump(from, to, buf);
                                             });
                         });
  }

  void stop() {
    error_code ignored;
    client_.next_layer().close(ignored);
    target_.close(ignored);
  }

  ssl::stream<Tcp::socket> client_;
  Tcp::socket target_;
  uint16_t targetPort_;
  std::array<char, 16384> up_{}, down_{};
};

class FixedProxies final : public ProxyDiscovery {
 public:
  FixedProxies(std::string httpsProxy, std::string noProxy)
      : httpsProxy_(std::move(httpsProxy)), noProxy_(std::move(noProxy)) {}
  base::Result<std::optional<ProxyServer>> proxyFor(std::string_view host,
                                                    uint16_t port) const override {
    auto settings = ProxySettings::parse(httpsProxy_, noProxy_);
    if (!settings.ok()) return settings.error();
    return settings->proxyFor(host, port);
  }

 private:
  std::string httpsProxy_, noProxy_;
};

}  // namespace

std::shared_ptr<const ProxyDiscovery> proxiesFrom(const std::string& httpsProxy,
                                                  const std::string& noProxy) {
  return std::make_shared<FixedProxies>(httpsProxy, noProxy);
}

bool waitListening(const std::string& address, uint16_t port) {
  asio::io_context io;
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < until) {
    Tcp::socket s(io);
    error_code ec;
    s.connect(Tcp::endpoint(asio::ip::make_address(address), port), ec);
    if (!ec) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

Tinyproxy::Tinyproxy(uint16_t port, std::optional<BasicCredentials> credentials) {
  std::string dir = requiredEnv("QC_NETNS_DIR");
  std::string conf = dir + "/tinyproxy-" + std::to_string(port) + ".conf";
  {
    std::ofstream out(conf);
    // No User/Group: dropping privileges fails inside the user namespace.
    out << "Port " << port << "\nListen " << kProxyAddress << "\nBind " << kProxyAddress
        << "\nTimeout 30\nMaxClients 50\nConnectPort 443\nLogLevel Error\n"
        << "LogFile \"" << dir << "/tinyproxy-" << port << ".log\"\n";
    if (credentials)
      out << "BasicAuth " << credentials->username << " " << credentials->password << "\n";
  }
  std::string program = "tinyproxy";
  std::string foreground = "-d", confFlag = "-c";
  char* argv[] = {program.data(), foreground.data(), confFlag.data(), conf.data(), nullptr};
  if (posix_spawnp(&pid_, "tinyproxy", nullptr, nullptr, argv, environ) != 0) {
    std::fprintf(stderr, "cannot start tinyproxy\n");
    std::abort();
  }
  if (!waitListening(kProxyAddress, port)) {
    std::fprintf(stderr, "tinyproxy is not listening on port %u\n", port);
    std::abort();
  }
}

Tinyproxy::~Tinyproxy() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  int status = 0;
  waitpid(pid_, &status, 0);
}

struct TlsFront::Impl {
  asio::io_context io;
  ssl::context tls{ssl::context::tls_server};
  Tcp::acceptor acceptor{io};
  uint16_t targetPort = 0;
  std::thread thread;

  void accept() {
    acceptor.async_accept([this](error_code ec, Tcp::socket s) {
      if (ec) return;
      std::make_shared<Relay>(std::move(s), tls, targetPort)->start();
      accept();
    });
  }
};

TlsFront::TlsFront(uint16_t port, uint16_t targetPort) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.targetPort = targetPort;
  m.tls.use_certificate_chain_file(requiredEnv("QC_TEST_CERT"));
  m.tls.use_private_key_file(requiredEnv("QC_TEST_KEY"), ssl::context::pem);
  Tcp::endpoint at(asio::ip::make_address(kProxyAddress), port);
  m.acceptor.open(at.protocol());
  m.acceptor.set_option(Tcp::acceptor::reuse_address(true));
  m.acceptor.bind(at);
  m.acceptor.listen();
  m.accept();
  m.thread = std::thread([&m] { m.io.run(); });
}

TlsFront::~TlsFront() {
  impl_->io.stop();
  impl_->thread.join();
}

}  // namespace signaling::testing

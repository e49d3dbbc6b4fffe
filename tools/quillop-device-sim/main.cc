// quillop-device-sim: a gateway and a device in one process, for host developers and tests.
// The gateway serves wss://<gateway-host>/v1/operator/p2p/<stream> with strict upgrade checks;
// the device answers on our WebRTC stack and serves the HTTP tunnel. Tickets for it come from
// --print-connect-line or from mint orders on the --control interface (see control.h).
#include <csignal>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl/context.hpp>

#include "base/flags.h"
#include "base/json.h"
#include "tools/quillop-device-sim/control.h"
#include "tools/quillop-device-sim/event_log.h"
#include "tools/quillop-device-sim/gateway.h"
#include "tools/quillop-device-sim/mint.h"
#include "tools/quillop-device-sim/options.h"

namespace {

namespace asio = boost::asio;
namespace json = base::json;

// Exit status for command-line errors, also used when the --print-connect-line ticket cannot be
// minted.
constexpr int kUsageError = 2;

// Flushes after every line so that a process reading stdout through a pipe sees each connect line
// or control answer at once.
void printLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The stack keeps threads of its own (usrsctp): leave without running destructors under them.
[[noreturn]] void leave(int status) {
  // _Exit skips stdio's own flushing along with destructors and atexit handlers, so both streams
  // are flushed by hand first.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(status);
}

}  // namespace

int main(int argc, char** argv) {
  std::string usage;
  auto options = devsim::parseOptions(std::vector<std::string>(argv + 1, argv + argc), usage);
  if (!options.ok()) {
    // The help request comes back as an error value, but it means success: print usage and exit 0.
    if (options.error().is(base::flags::errHelp())) {
      std::cout << usage;
      return 0;
    }
    std::cerr << "quillop-device-sim: " << options.error().text() << "\n" << usage;
    return kUsageError;
  }
  const devsim::Options& o = *options;

  // When --log is absent, the default-constructed log is used.
  std::unique_ptr<devsim::EventLog> log = std::make_unique<devsim::EventLog>();
  if (!o.logFile.empty()) {
    auto opened = devsim::EventLog::open(o.logFile);
    if (!opened.ok()) {
      std::cerr << "quillop-device-sim: " << opened.error().text() << "\n";
      return 1;
    }
    log = std::move(*opened);
  }
  auto minter = devsim::Minter::create(o.defaults);
  if (!minter.ok()) {
    std::cerr << "quillop-device-sim: " << minter.error().text() << "\n";
    return 1;
  }

  asio::ssl::context tls(asio::ssl::context::tls_server);
  boost::system::error_code ec;
  tls.use_certificate_chain_file(o.certFile, ec);
  // The key is loaded only if the chain loaded, so one message covers a failure in either file.
  if (!ec) tls.use_private_key_file(o.keyFile, asio::ssl::context::pem, ec);
  if (ec) {
    std::cerr << "quillop-device-sim: cannot load the certificate or key\n";
    return 1;
  }

  asio::io_context io;
  // Keeps io.run() from returning while no work is pending, which is why the io thread below never
  // ends by itself.
  auto work = asio::make_work_guard(io);
  devsim::StreamTable streams;
  // The gateway holds references to tls, streams and the log, so all three must outlive it. They
  // do, because the process always ends through leave() inside main or the signal handler.
  devsim::Gateway gateway(io, tls, streams, *log, {o.deviceAddresses, o.forwardTo}, o.gatewayHost);
  if (auto err = gateway.listen(o.listenAddress, o.listenPort)) {
    std::cerr << "quillop-device-sim: " << err.text() << "\n";
    return 1;
  }
  asio::signal_set signals(io, SIGINT, SIGTERM);
  // The handler exits with status 0 whether or not the wait succeeded. "stopped" is logged only on
  // a real signal.
  signals.async_wait([&](boost::system::error_code e, int) {
    if (!e) log->write("stopped");
    leave(0);
  });
  // The io_context runs on its own thread while this thread mints and reads control lines.
  std::thread ioThread([&io] { io.run(); });
  const std::string listen = o.listenAddress + ":" + std::to_string(o.listenPort);
  log->write("listening",
             json::Value::object({{"listen", listen}, {"gatewayHost", o.gatewayHost}}));

  if (o.printConnectLine) {
    auto minted = minter->mint(o.printed, devsim::WallClock::now());
    if (!minted.ok()) {
      std::cerr << "quillop-device-sim: " << minted.error().text() << "\n";
      // leave() rather than return: unwinding main would destroy the still-joinable ioThread,
      // which calls std::terminate.
      leave(kUsageError);
    }
    // The stream is registered before the line is printed, so a client acting on the printed line
    // finds its stream already known to the gateway.
    devsim::registerMinted(*minted, streams, *log);
    printLine(minted->connectLine);
  }

  if (o.control) {
    printLine(json::write(json::Value::object({{"ready", true}, {"listen", listen}})));
    std::string line;
    // Blank lines are skipped. End of input or an answer marked quit ends the loop, and the
    // process exits 0.
    while (std::getline(std::cin, line)) {
      if (line.empty()) continue;
      auto answer = devsim::handleControlLine(line, *minter, streams, *log);
      printLine(answer.line);
      if (answer.quit) break;
    }
    log->write("stopped");
    leave(0);
  }
  // Without --control, the join never returns because of the work guard, so the process ends only
  // through the SIGINT/SIGTERM handler.
  ioThread.join();
  leave(0);
}

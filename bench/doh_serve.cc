// A DoH server on its own, for load runs and end-to-end tests with real
// clients: binds, prints one "listening HOST:PORT" line per address, serves
// until SIGINT or SIGTERM.
//   doh_serve --listen 127.0.0.1:0 --upstream udp:127.0.0.2:53 [--cert F --key F]
//             [--client-ca F] [--tries N] [--timeout S] [--verbose] [--threads N]
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "doh/server.h"
#include "log/logger.h"
#include "net/runtime.h"

using namespace veilgate;

// Options fill the config, then the order is fixed: create the loops, build the server on them,
// bind, print the addresses, start serving, run the loops. Bad usage exits with 2; a failure to
// build, bind or serve gives 1.
int main(int argc, char** argv) {
  doh::Config c = doh::NewDefaultConfig();
  // The default lists are emptied because the options append; otherwise the defaults would stay
  // beside the given addresses.
  c.Listen.clear();
  c.Upstream.clear();
  int threads = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    // Advances the outer loop's index, so the value is not read again as an option. Whatever
    // follows is taken as the value, even text starting with two dashes.
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "%s needs a value\n", a.c_str());
        std::exit(2);
      }
      return argv[++i];
    };
    if (a == "--listen")
      c.Listen.push_back(next());
    else if (a == "--upstream")
      c.Upstream.push_back(next());
    else if (a == "--cert")
      c.Cert = next();
    else if (a == "--key")
      c.Key = next();
    else if (a == "--client-ca") {
      c.TLSClientAuth = true;
      c.TLSClientAuthCA = next();
    } else if (a == "--client-auth")
      c.TLSClientAuth = true;
    else if (a == "--tries")
      c.Tries = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--timeout")
      c.Timeout = static_cast<uint32_t>(std::stoul(next()));
    else if (a == "--path")
      c.Path = next();
    else if (a == "--local-addr")
      c.LocalAddr = next();
    else if (a == "--precise")
      c.ECSUsePreciseIP = true;
    else if (a == "--allow-non-global")
      c.ECSAllowNonGlobalIP = true;
    else if (a == "--debug-header")
      c.DebugHTTPHeaders.push_back(next());
    else if (a == "--verbose")
      c.Verbose = true;
    else if (a == "--threads")
      threads = std::max(1, std::stoi(next()));
    else {
      std::fprintf(stderr, "unknown option %s\n", a.c_str());
      return 2;
    }
  }
  // Port 0 lets the system pick a free port; the line printed after binding tells the caller
  // which.
  if (c.Listen.empty()) c.Listen = {"127.0.0.1:0"};
  log::SetColor(false);
  // One loop per thread, each run by its own thread, as the service runs it.
  std::vector<std::unique_ptr<boost::asio::io_context>> ios;
  // Plain pointers into ios, which owns the loops and must outlive everything that uses them.
  std::vector<boost::asio::io_context*> raw;
  for (int i = 0; i < threads; ++i)
    raw.push_back(ios.emplace_back(std::make_unique<boost::asio::io_context>(1)).get());
  const net::Loops loops(raw);
  boost::asio::io_context& io = *raw.front();
  auto stopAll = [&] {
    for (auto* l : raw) l->stop();
  };
  log::Logger logger = log::Logger().With("service", "doh");
  auto server = doh::NewServer(c, loops, logger);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().Message().c_str());
    return 1;
  }
  auto bound = (*server)->Listen();
  if (!bound) {
    std::fprintf(stderr, "%s\n", bound.error().Message().c_str());
    return 1;
  }
  for (const auto& b : *bound) std::printf("listening %s\n", b.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a script waiting for these lines
  // could wait until exit.
  std::fflush(stdout);
  int status = 0;
  (*server)->Start([&](Status end) {
    if (!end) {
      std::fprintf(stderr, "%s\n", end.error().Message().c_str());
      // Captured by reference and read only after every loop has ended and the pool is joined.
      status = 1;
    }
    stopAll();
  });
  boost::asio::signal_set signals(io, SIGINT, SIGTERM);
  // A signal stops the loops without touching status, so this path exits with 0. The pending wait
  // also gives the first loop work, which is why it needs no guard.
  signals.async_wait([&](auto, int) { stopAll(); });
  std::vector<std::thread> pool;
  std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> work;
  for (int i = 1; i < threads; ++i) {
    // run() returns as soon as a loop has no work, so an idle loop would lose its thread before
    // its first connection. The guards are never released; stopAll ends these loops.
    work.push_back(boost::asio::make_work_guard(*raw[static_cast<size_t>(i)]));
    pool.emplace_back([l = raw[static_cast<size_t>(i)]] { l->run(); });
  }
  // The main thread runs the first loop itself; with one thread the pool stays empty.
  io.run();
  for (auto& t : pool) t.join();
  return status;
}

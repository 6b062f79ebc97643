// What the DoQ server and upstream tests share: an event loop on its own thread, a certificate
// for 127.0.0.1, a scripted UDP upstream on loopback, and query builders.
#pragma once

#include <unistd.h>

#include <atomic>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <set>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "dns/wire/message.h"
#include "dns/wire/writer.h"
#include "net/selfsigned.h"
#include "quic/tls.h"
#include "support/temp_dir.h"
#include "support/wait.h"

namespace veilgate::doq::testing {

namespace asio = boost::asio;
using asio::ip::udp;

// An io_context run by one background thread until the object goes.
class Loop {
 public:
  Loop() : work_(asio::make_work_guard(io_)), thread_([this] { io_.run(); }) {}
  ~Loop() {
    work_.reset();
    io_.stop();
    thread_.join();
  }
  asio::io_context& io() { return io_; }

  // Runs a coroutine on the loop and waits for its result.
  template <class T>
  T Run(asio::awaitable<T> a) {
    return asio::co_spawn(io_, std::move(a), asio::use_future).get();
  }

 private:
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  std::thread thread_;
};

// A certificate for 127.0.0.1 written to a directory removed at the end.
struct TestCert {
  support::TempDir dir{"vg-doq"};
  std::string certFile, keyFile;
  TestCert() {
    auto pair = net::GenerateSelfSignedCertKeyWithFixtures("127.0.0.1", {}, {}, "");
    if (!pair) std::abort();
    certFile = dir.Write("cert.pem", pair->cert);
    keyFile = dir.Write("key.pem", pair->key);
  }
  std::shared_ptr<quic::Credentials> Load() const {
    return *quic::Credentials::LoadServer(certFile, keyFile);
  }
};

// A UDP DNS server on 127.0.0.1 that answers each query with `reply(query)`
// (nothing: no answer). The default answer is the query with QR set.
class FakeUpstream {
 public:
  using ReplyFn = std::function<std::vector<uint8_t>(std::span<const uint8_t>)>;
  explicit FakeUpstream(asio::io_context& io, ReplyFn reply = {})
      : sock_(io, udp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), reply_(std::move(reply)) {
    asio::co_spawn(io, serve(), asio::detached);
  }
  ~FakeUpstream() {
    asio::post(sock_.get_executor(), [this] { sock_.close(); });
    // The serving coroutine ends on the loop's thread once it sees the close.
    support::WaitUntil([this] { return !running_; }, std::chrono::seconds(10), std::chrono::milliseconds(1));
  }
  std::string Address() const { return "127.0.0.1:" + std::to_string(sock_.local_endpoint().port()); }
  std::atomic<int> received{0};
  // The source ports queries came from; read once the loop is done with them.
  std::set<uint16_t> sources;

 private:
  asio::awaitable<void> serve() {
    running_ = true;
    std::vector<uint8_t> buf(65535);
    for (;;) {
      udp::endpoint from;
      auto [ec, n] =
          co_await sock_.async_receive_from(asio::buffer(buf), from, asio::as_tuple(asio::use_awaitable));
      if (ec) break;
      ++received;
      sources.insert(from.port());
      std::vector<uint8_t> q(buf.begin(), buf.begin() + n);
      std::vector<uint8_t> r;
      if (reply_) {
        r = reply_(q);
      } else {
        r = q;
        r[2] |= 0x80;
      }
      if (!r.empty())
        co_await sock_.async_send_to(asio::buffer(r), from, asio::as_tuple(asio::use_awaitable));
    }
    running_ = false;
  }
  udp::socket sock_;
  ReplyFn reply_;
  std::atomic<bool> running_{false};
};

inline std::vector<uint8_t> Query(std::string_view name, uint16_t id = 0x1234, uint16_t edns = 0) {
  std::vector<uint8_t> out(512);
  auto n = dns::wire::BuildQuery(out, {.id = id, .name = name, .ednsPayload = edns});
  out.resize(*n);
  return out;
}

// A query whose OPT record carries the edns-tcp-keepalive option.
inline std::vector<uint8_t> KeepaliveQuery(std::string_view name) {
  auto q = Query(name, 7, 1232);
  q.insert(q.end(), {0, 11, 0, 0});
  q[q.size() - 5] = 4;  // the OPT record's RDLENGTH, just before the option
  return q;
}

}  // namespace veilgate::doq::testing

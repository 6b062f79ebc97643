// A DNS upstream for handler tests on 127.0.0.1 (UDP and TCP on one port),
// each answer chosen by the first label of the question:
//   "tc"       UDP: truncated and empty; TCP: one A record 192.0.2.99
//   "servfail" SERVFAIL          "nx" NXDOMAIN, no records
//   "silent"   no answer at all  anything else: A 192.0.2.1 TTL 300, A 192.0.2.2 TTL 60
// Counts the queries it saw per transport and keeps the last one.
#pragma once

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dns/wire/wire.h"

namespace veilgate::doh::testing {

class FakeUpstream {
 public:
  FakeUpstream() {
    udp_ = socket(AF_INET, SOCK_DGRAM, 0);
    tcp_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(udp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(udp_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    int one = 1;
    setsockopt(tcp_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    bind(tcp_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(tcp_, 16);
    thread_ = std::thread([this] { loop(); });
  }
  ~FakeUpstream() {
    stop_ = true;
    thread_.join();
    close(udp_);
    close(tcp_);
  }

  std::string Address() const { return "127.0.0.1:" + std::to_string(port_); }
  int UDPQueries() const { return udpQueries_; }
  int TCPQueries() const { return tcpQueries_; }
  // Distinct source ports the UDP queries came from.
  size_t UDPSourcePorts() {
    std::lock_guard l(mu_);
    return ports_.size();
  }
  std::vector<uint8_t> LastQuery() {
    std::lock_guard l(mu_);
    return last_;
  }

 private:
  static std::vector<uint8_t> answer(std::span<const uint8_t> q, bool overTCP, bool& silent) {
    namespace wire = dns::wire;
    silent = false;
    auto msg = wire::Message::Parse(q);
    if (!msg || !msg->FirstQuestion()) return {};
    std::string name = msg->FirstQuestion()->name.ToText();
    std::string first = name.substr(0, name.find('.'));
    std::vector<uint8_t> out(4096);
    std::vector<uint8_t> copy(q.begin(), q.end());
    auto again = wire::Message::Parse(copy);
    auto w = wire::StartReply(out, *again);
    w->Head().ra = true;
    auto a = [&](uint8_t last, uint32_t ttl) {
      uint8_t rdata[4] = {192, 0, 2, last};
      w->AddRecord(wire::Section::Answer, msg->FirstQuestion()->name, wire::kTypeA, wire::kClassIN, ttl,
                   rdata);
    };
    if (first == "silent") {
      silent = true;
      return {};
    } else if (first == "servfail") {
      w->Head().rcode = 2;
    } else if (first == "nx") {
      w->Head().rcode = 3;
    } else if (first == "tc") {
      if (overTCP)
        a(99, 30);
      else
        w->Head().tc = true;
    } else {
      a(1, 300);
      a(2, 60);
    }
    auto done = w->Finish();
    return {done.begin(), done.end()};
  }

  void remember(const uint8_t* p, size_t n) {
    std::lock_guard l(mu_);
    last_.assign(p, p + n);
  }

  void loop() {
    std::vector<uint8_t> buf(65536);
    while (!stop_) {
      pollfd fds[2] = {{udp_, POLLIN, 0}, {tcp_, POLLIN, 0}};
      if (poll(fds, 2, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        sockaddr_in from{};
        socklen_t len = sizeof from;
        ssize_t n = recvfrom(udp_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n <= 0) continue;
        ++udpQueries_;
        remember(buf.data(), static_cast<size_t>(n));
        {
          std::lock_guard l(mu_);
          ports_.insert(ntohs(from.sin_port));
        }
        bool silent;
        auto r = answer({buf.data(), static_cast<size_t>(n)}, false, silent);
        if (!silent && !r.empty())
          sendto(udp_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
      if (fds[1].revents & POLLIN) {
        int c = accept(tcp_, nullptr, nullptr);
        if (c < 0) continue;
        timeval tv{2, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        uint8_t len[2];
        if (recv(c, len, 2, MSG_WAITALL) == 2) {
          size_t want = static_cast<size_t>(len[0] << 8 | len[1]);
          if (recv(c, buf.data(), want, MSG_WAITALL) == static_cast<ssize_t>(want)) {
            ++tcpQueries_;
            remember(buf.data(), want);
            bool silent;
            auto r = answer({buf.data(), want}, true, silent);
            if (!silent) {
              uint8_t hdr[2] = {static_cast<uint8_t>(r.size() >> 8), static_cast<uint8_t>(r.size())};
              send(c, hdr, 2, MSG_NOSIGNAL);
              send(c, r.data(), r.size(), MSG_NOSIGNAL);
            }
          }
        }
        close(c);
      }
    }
  }

  int udp_ = -1, tcp_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> udpQueries_{0}, tcpQueries_{0};
  std::mutex mu_;
  std::vector<uint8_t> last_;
  std::set<uint16_t> ports_;
  std::thread thread_;
};

}  // namespace veilgate::doh::testing

#include "net/hello_reader.h"

#include <fmt/format.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <boost/asio/use_awaitable.hpp>
#include <cerrno>

#include "net/dialer.h"
#include "net/error_text.h"
#include "net/ip.h"
#include "net/ready_wait.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;

// A TLS record header: type, version, then the 2-byte length of what follows.
constexpr size_t kRecordHeaderBytes = 5;

size_t recordLength(std::span<const uint8_t> b, size_t header) {
  return size_t{b[header + 3]} << 8 | b[header + 4];
}

}  // namespace

std::string ConnText(const tcp::socket& s) {
  boost::system::error_code ec;
  const auto local = s.local_endpoint(ec);
  const auto remote = s.remote_endpoint(ec);
  return fmt::format("tcp {}->{}", EndpointText(local), EndpointText(remote));
}

// Clients send the ClientHello right behind the TCP handshake, so it is
// usually there already when the connection is accepted: the reads are tried
// first, and the timer is armed only when one has to wait. Each wait gets
// only what is left of the one deadline. The reads never block
// (MSG_DONTWAIT), whatever the socket's mode: no system call to set it.
asio::awaitable<Result<Hello>> ReadClientHello(tcp::socket& client, std::span<uint8_t> buf,
                                               std::chrono::steady_clock::time_point helloDeadline) {
  Hello hello;
  const size_t limit = std::min(buf.size(), kMaxHelloBytes);
  for (;;) {
    const ssize_t got = ::recv(client.native_handle(), buf.data() + hello.n, limit - hello.n, MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      const auto [wec, timedOut] = co_await WaitReady(client, tcp::socket::wait_read, helloDeadline);
      if (timedOut) co_return Fail(fmt::format("read {}: i/o timeout", ConnText(client)), ErrorKind::Timeout);
      if (wec) co_return Fail(fmt::format("read {}: {}", ConnText(client), ErrorText(wec)));
      continue;
    }
    if (got < 0) {
      const boost::system::error_code ec(errno, boost::system::system_category());
      co_return Fail(fmt::format("read {}: {}", ConnText(client), ErrorText(ec)));
    }
    if (got == 0) co_return Fail("EOF");  // the room left is never empty, see below
    hello.n += static_cast<size_t>(got);
    hello.progress = helloBytesNeeded(buf.first(hello.n), limit);
    // NeedMore always leaves room below the limit; the size check only
    // guards against ever reading into an empty buffer.
    if (hello.progress.state != HelloState::NeedMore || hello.n == limit) co_return hello;
  }
}

Result<std::string> ExtractHostname(std::span<const uint8_t> read, const ClientHelloProgress& progress) {
  if (progress.state != HelloState::Complete) return GetHostname(read);
  // Per thread: the parse runs to its end without suspending, and keeps no
  // reference to the copy.
  thread_local std::array<uint8_t, kMaxHelloBytes> scratch;
  return GetHostname(detail::contiguousHello(read.first(progress.bytes), scratch));
}

namespace detail {

std::span<const uint8_t> contiguousHello(std::span<const uint8_t> hello, std::span<uint8_t> scratch) {
  if (hello.size() < kRecordHeaderBytes || kRecordHeaderBytes + recordLength(hello, 0) >= hello.size())
    return hello;
  if (scratch.size() < hello.size()) return hello;
  // The first header, then each record's bytes up to the end of the message.
  std::copy_n(hello.begin(), kRecordHeaderBytes, scratch.begin());
  size_t out = kRecordHeaderBytes;
  for (size_t at = 0; at + kRecordHeaderBytes <= hello.size();) {
    const size_t from = at + kRecordHeaderBytes;
    const size_t to = std::min(hello.size(), from + recordLength(hello, at));
    std::copy(hello.begin() + from, hello.begin() + to, scratch.begin() + out);
    out += to - from;
    at = to;
  }
  const size_t length = out - kRecordHeaderBytes;
  scratch[3] = static_cast<uint8_t>(length >> 8);
  scratch[4] = static_cast<uint8_t>(length);
  return scratch.first(out);
}

}  // namespace detail

}  // namespace veilgate::net

/*
 * Speaks the client side of SOCKS5: the handshake on a connected TCP socket, and UDP exchanges
 * through a proxy's relay. The handshake runs its steps in sequence against one timer and closes
 * the socket on any failure. A UDP association is opened by the same handshake on a control
 * connection, which must then stay open. Each exchange wraps one datagram, waits for the answer
 * and watches the control connection at the same time. Sending and receiving share the
 * association's one buffer, so exchanges must follow one another, not overlap.
 */
#include "net/socks5.h"

#include <algorithm>
#include <array>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/buffer.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <charconv>
#include <cstring>

#include "asio/use_nothrow.h"
#include "base/quote.h"
#include "net/error_text.h"

namespace veilgate::net {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace asio::experimental::awaitable_operators;
using Clock = std::chrono::steady_clock;

constexpr uint8_t kVersion = 5;
constexpr uint8_t kMethodNoAuth = 0x00;
constexpr uint8_t kMethodUserPass = 0x02;
// The proxy's answer when it accepts none of the offered methods.
constexpr uint8_t kMethodNoneAcceptable = 0xff;
// The user/password exchange has a version number of its own, apart from the protocol's 5.
constexpr uint8_t kUserPassVersion = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// ATYP + the longest address (a length byte and 255 name bytes) + port.
constexpr size_t kMaxAddressLen = 1 + 1 + 255 + 2;
// VER CMD RSV + address; also the largest UDP request header (RSV RSV FRAG + address).
constexpr size_t kMaxRequestLen = 3 + kMaxAddressLen;
// VER ULEN user PLEN password.
constexpr size_t kMaxAuthLen = 1 + 1 + 255 + 1 + 255;

// Writes ATYP, DST.ADDR and DST.PORT for "host:port" into out (at least
// kMaxAddressLen bytes) and returns how many bytes it wrote. IP literals go
// as addresses (an IPv4-mapped one as IPv4), anything else as a name.
Result<size_t> encodeAddress(std::string_view hostPort, std::span<uint8_t> out) {
  std::string splitError;
  auto hp = SplitHostPort(hostPort, &splitError);
  if (!hp) return Fail(splitError);
  // Wider than a port on purpose: 65536 parses and is then refused by the range check. "80x" is
  // refused because parsing stops before the end.
  unsigned port = 0;
  auto [end, ec] = std::from_chars(hp->port.data(), hp->port.data() + hp->port.size(), port);
  if (hp->port.empty() || ec != std::errc() || end != hp->port.data() + hp->port.size() || port > 65535)
    return Failf("address {}: invalid port", hostPort);

  // "a.example:443" becomes 3, 9, the nine name bytes, 0x01, 0xbb: 1 + 1 + 9 + 2 = 13 bytes.
  size_t n = 0;
  if (auto ip = IP::Parse(hp->host)) {
    IP plain = ip->Unmap();
    out[n++] = plain.Is4() ? kAtypIPv4 : kAtypIPv6;
    std::memcpy(out.data() + n, plain.Bytes(), plain.Size());
    n += plain.Size();
  } else {
    if (hp->host.empty()) return Failf("address {}: missing host", hostPort);
    // The length travels in one byte. The limit also keeps the result within kMaxAddressLen: 1 + 1
    // + 255 + 2 = 259.
    if (hp->host.size() > 255) return Failf("host name of {} bytes is too long", hp->host.size());
    out[n++] = kAtypDomain;
    out[n++] = static_cast<uint8_t>(hp->host.size());
    std::memcpy(out.data() + n, hp->host.data(), hp->host.size());
    n += hp->host.size();
  }
  // Network byte order, high byte first.
  out[n++] = static_cast<uint8_t>(port >> 8);
  out[n++] = static_cast<uint8_t>(port & 0xff);
  return n;
}

// Length of the address part (ATYP onwards) that starts at in[0], or 0 when
// the bytes are too short or the type is unknown.
size_t addressLength(std::span<const uint8_t> in) {
  if (in.empty()) return 0;
  size_t len = 0;
  switch (in[0]) {
    case kAtypIPv4:
      len = 1 + 4 + 2;
      break;
    case kAtypIPv6:
      len = 1 + 16 + 2;
      break;
    case kAtypDomain:
      // The length byte must be there before it can be read below.
      if (in.size() < 2) return 0;
      len = 1 + 1 + in[1] + 2;
      break;
    default:
      return 0;
  }
  // Bytes beyond the address are fine: in a datagram they are the payload.
  return in.size() >= len ? len : 0;
}

// Needs a complete address of a known type, since it checks neither; the handshake has established
// both before calling. n ends at the port's first byte: index 5 for IPv4, 17 for IPv6, and 11 for
// a name of nine bytes.
Socks5BoundAddr decodeAddress(std::span<const uint8_t> in) {
  Socks5BoundAddr out;
  size_t n = 1;
  if (in[0] == kAtypIPv4) {
    out.host = IP::V4({in[1], in[2], in[3], in[4]}).String();
    n += 4;
  } else if (in[0] == kAtypIPv6) {
    std::array<uint8_t, 16> b;
    std::copy_n(in.data() + 1, 16, b.begin());
    out.host = IP::V6(b).String();
    n += 16;
  } else {
    out.host.assign(reinterpret_cast<const char*>(in.data()) + 2, in[1]);
    n += 1 + in[1];
  }
  out.port = static_cast<uint16_t>(in[n] << 8 | in[n + 1]);
  return out;
}

// async_write goes on until all bytes are out or an error occurs. bytes and what are views, so the
// caller must keep both alive until the await returns.
asio::awaitable<Status> writeAll(tcp::socket& s, std::span<const uint8_t> bytes, std::string_view what) {
  auto [ec, n] = co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
  if (ec) co_return Fail(fmt::format("writing {}: {}", what, ErrorText(ec)));
  co_return Ok();
}

// Fills bytes completely or fails, and takes no more than that from the socket; what follows the
// last reply is left for the caller. An end of stream gets a text of its own, whether or not some
// bytes had arrived.
asio::awaitable<Status> readExactly(tcp::socket& s, std::span<uint8_t> bytes, std::string_view what) {
  auto [ec, n] = co_await asio::async_read(s, asio::buffer(bytes.data(), bytes.size()), use_nothrow);
  if (ec == asio::error::eof || (!ec && n < bytes.size()))
    co_return Fail(fmt::format("reading {}: unexpected EOF", what));
  if (ec) co_return Fail(fmt::format("reading {}: {}", what, ErrorText(ec)));
  co_return Ok();
}

// Runs greeting, optional login and request, each step waiting for the proxy's answer to the one
// before. Returns at the first error and leaves closing the socket to Socks5Handshake.
asio::awaitable<Result<Socks5BoundAddr>> handshakeSteps(tcp::socket& s, Socks5Command command,
                                                        std::string_view hostPort, std::string_view user,
                                                        std::string_view password) {
  // Checked before a byte goes out, so a bad destination costs the proxy nothing.
  std::array<uint8_t, kMaxRequestLen> request;
  request[0] = kVersion;
  request[1] = static_cast<uint8_t>(command);
  request[2] = 0;
  // The address goes right behind the three fixed bytes, so the request is one contiguous run.
  auto addrLen = encodeAddress(hostPort, std::span(request).subspan(3));
  if (!addrLen) co_return std::unexpected(std::move(addrLen.error()));
  // Needs both values: with either one empty, the method without authentication is offered.
  const bool useAuth = !user.empty() && !password.empty();
  // Each length is sent in a single byte.
  if (useAuth && (user.size() > 255 || password.size() > 255))
    co_return Fail("user name and password must each be at most 255 bytes");

  // One method only: the one the configuration asks for.
  const uint8_t method = useAuth ? kMethodUserPass : kMethodNoAuth;
  // Version, number of methods, method: 5, 1, 2 with a login, 5, 1, 0 without.
  const std::array<uint8_t, 3> greeting{kVersion, 1, method};
  if (auto st = co_await writeAll(s, greeting, "greeting"); !st) co_return std::unexpected(st.error());
  std::array<uint8_t, 2> selection;
  if (auto st = co_await readExactly(s, selection, "method selection"); !st)
    co_return std::unexpected(st.error());
  if (selection[0] != kVersion) co_return Failf("unexpected protocol version {}", selection[0]);
  if (selection[1] == kMethodNoneAcceptable) co_return Fail("no acceptable authentication methods");
  if (selection[1] != method)
    co_return Failf("proxy selected authentication method {}, which was not offered", selection[1]);

  if (useAuth) {
    std::array<uint8_t, kMaxAuthLen> auth;
    // User "bob" with password "pw" gives 1, 3, "bob", 2, "pw": eight bytes.
    size_t n = 0;
    auth[n++] = kUserPassVersion;
    auth[n++] = static_cast<uint8_t>(user.size());
    n = std::copy(user.begin(), user.end(), auth.begin() + n) - auth.begin();
    auth[n++] = static_cast<uint8_t>(password.size());
    n = std::copy(password.begin(), password.end(), auth.begin() + n) - auth.begin();
    if (auto st = co_await writeAll(s, std::span(auth).first(n), "credentials"); !st)
      co_return std::unexpected(st.error());
    std::array<uint8_t, 2> verdict;
    if (auto st = co_await readExactly(s, verdict, "authentication reply"); !st)
      co_return std::unexpected(st.error());
    if (verdict[0] != kUserPassVersion) co_return Failf("unexpected authentication version {}", verdict[0]);
    // Zero is the only status that means success.
    if (verdict[1] != 0) co_return Fail("username/password authentication failed");
  }

  // Built at the start, but sent only now that the proxy has settled the authentication.
  if (auto st = co_await writeAll(s, std::span(request).first(3 + *addrLen), "request"); !st)
    co_return std::unexpected(st.error());
  // VER REP RSV ATYP, then the rest of the bound address, whose length ATYP tells.
  std::array<uint8_t, 4 + kMaxAddressLen> reply;
  // Five bytes reach one past the address type. For a name that byte is its length, so the size of
  // the rest is known after this read.
  if (auto st = co_await readExactly(s, std::span(reply).first(5), "reply"); !st)
    co_return std::unexpected(st.error());
  if (reply[0] != kVersion) co_return Failf("unexpected protocol version {}", reply[0]);
  if (reply[1] != 0) co_return Fail(Socks5ReplyText(reply[1]));
  // Counts type, address and port. For IPv4 it is 7, of which two bytes are already in, so five
  // more are read and the whole reply is 10 bytes. For a name of nine bytes it is 13, leaving 11
  // to read.
  size_t addrTotal = 0;
  switch (reply[3]) {
    case kAtypIPv4:
      addrTotal = 1 + 4 + 2;
      break;
    case kAtypIPv6:
      addrTotal = 1 + 16 + 2;
      break;
    case kAtypDomain:
      addrTotal = 1 + 1 + reply[4] + 2;
      break;
    default:
      co_return Failf("unknown address type {}", reply[3]);
  }
  // ATYP and the first byte of the address are already in.
  if (auto st = co_await readExactly(s, std::span(reply).subspan(5, addrTotal - 2), "reply"); !st)
    co_return std::unexpected(st.error());
  co_return decodeAddress(std::span(reply).subspan(3, addrTotal));
}

// Closing with an error code does not throw, and there is nothing left to do about a failure.
void closeQuietly(auto& socket) {
  boost::system::error_code ignored;
  socket.close(ignored);
}

}  // namespace

// Covers the failure codes of the protocol. 0 means success, and the handshake does not pass it
// here.
std::string Socks5ReplyText(uint8_t code) {
  switch (code) {
    case 1:
      return "general SOCKS server failure";
    case 2:
      return "connection not allowed by ruleset";
    case 3:
      return "network unreachable";
    case 4:
      return "host unreachable";
    case 5:
      return "connection refused";
    case 6:
      return "TTL expired";
    case 7:
      return "command not supported";
    case 8:
      return "address type not supported";
    default:
      return fmt::format("unknown error {}", code);
  }
}

asio::awaitable<Result<Socks5BoundAddr>> Socks5Handshake(tcp::socket& proxy, Socks5Command command,
                                                         std::string_view hostPort, std::string_view user,
                                                         std::string_view password,
                                                         Clock::time_point deadline) {
  // One deadline for the whole exchange; when it passes, the pending read or
  // write is cancelled and the connection is useless, so it is closed.
  asio::steady_timer timer(proxy.get_executor());
  // An absolute time, so a caller can count earlier work such as dialling against the same limit.
  timer.expires_at(deadline);
  // The first branch to finish cancels the other. Protocol errors are returned as values, not
  // thrown, so a failed handshake also finishes as branch 0 and is reported at once, without
  // waiting for the timer.
  auto outcome =
      co_await (handshakeSteps(proxy, command, hostPort, user, password) || timer.async_wait(use_nothrow));
  if (outcome.index() == 1) {
    closeQuietly(proxy);
    // An error here means that the wait was cancelled from outside; without one the deadline has
    // passed.
    auto [ec] = std::get<1>(outcome);
    if (ec) co_return Fail("operation canceled", ErrorKind::Canceled);
    co_return Fail("i/o timeout", ErrorKind::Timeout);
  }
  auto result = std::move(std::get<0>(outcome));
  // After a failure the exchange may have stopped at any step, so the connection cannot be used
  // again. On success it stays open, positioned just after the proxy's reply.
  if (!result) closeQuietly(proxy);
  co_return result;
}

Socks5UDPAssociation::Socks5UDPAssociation(tcp::socket control, udp::socket udp, udp::endpoint relay,
                                           Clock::duration timeout)
    : control_(std::move(control)), udp_(std::move(udp)), relay_(relay), timeout_(timeout) {}

asio::awaitable<Result<Socks5UDPAssociation>> Socks5UDPAssociation::Open(asio::any_io_executor ex,
                                                                         const Socks5Config& config) {
  // Taken before dialling, so the handshake gets only the time left: with a limit of 10 s and a
  // dial of 4 s, 6 s remain.
  const auto deadline = Clock::now() + config.handshakeTimeout;
  const std::string where = "socks udp associate " + config.server;
  DirectDialer direct;
  const DialOptions toProxy{.connectTimeout = config.handshakeTimeout};
  auto control = co_await direct.Dial(ex, config.server, toProxy);
  if (!control) co_return Wrap(where, std::move(control.error()));

  // The datagrams leave from the address the control connection uses; the
  // request names it, so the proxy accepts them from us only.
  boost::system::error_code ec;
  const auto local = control->local_endpoint(ec);
  if (ec) co_return Fail(where + ": " + ErrorText(ec));
  udp::socket udp(ex);
  // The family of the control connection's local address, which is bound next.
  udp.open(local.address().is_v4() ? udp::v4() : udp::v6(), ec);
  // Port 0 lets the system choose. The socket must be bound before the handshake, because the
  // request carries the chosen port.
  if (!ec) udp.bind(udp::endpoint(local.address(), 0), ec);
  if (ec) co_return Fail(where + ": udp socket: " + ErrorText(ec));
  const auto udpLocal = udp.local_endpoint(ec);
  if (ec) co_return Fail(where + ": udp socket: " + ErrorText(ec));
  const std::string sendFrom =
      JoinHostPort(FromAsioAddress(udpLocal.address()).String(), std::to_string(udpLocal.port()));

  // For this command the address is the one we send from, not a destination; destinations go into
  // the header of each datagram.
  auto bound = co_await Socks5Handshake(*control, Socks5Command::UDPAssociate, sendFrom, config.user,
                                        config.password, deadline);
  if (!bound) co_return Wrap(where, std::move(bound.error()));

  // The protocol also allows a name here, but no lookup is made for the relay, so only an address
  // will do.
  auto relayIP = IP::Parse(bound->host);
  if (!relayIP) co_return Failf("{}: relay address {} is not an IP address", where, Quote(bound->host));
  if (bound->port == 0) co_return Fail(where + ": relay port is 0");
  // A proxy that answers 0.0.0.0 means "the address you reached me at".
  auto relayAddr =
      relayIP->IsUnspecified() ? control->remote_endpoint(ec).address() : ToAsioAddress(*relayIP);
  if (ec) co_return Fail(where + ": " + ErrorText(ec));
  // The UDP socket was opened for one family and cannot send to the other.
  if (relayAddr.is_v4() != local.address().is_v4())
    co_return Failf("{}: relay address {} is of another address family", where, relayIP->String());
  // The control connection moves into the association, which has to keep it open for as long as
  // the relay is used.
  co_return Socks5UDPAssociation(std::move(*control), std::move(udp), udp::endpoint(relayAddr, bound->port),
                                 config.udpTimeout);
}

asio::awaitable<Result<size_t>> Socks5UDPAssociation::Exchange(std::string_view hostPort,
                                                               std::span<const uint8_t> request,
                                                               std::span<uint8_t> reply) {
  const std::string where = fmt::format("socks udp exchange with {}", hostPort);
  // Reached after Close, including the one an earlier exchange makes when the proxy has ended the
  // association.
  if (!control_.is_open()) co_return Fail(where + ": association closed");
  // Room for the longest header in front of either payload, plus one byte to
  // notice a reply that does not fit.
  const size_t need = kMaxRequestLen + std::max(request.size(), reply.size() + 1);
  // kMaxRequestLen is 262, so a request of 100 bytes with room for a reply of 512 needs 262 + 513
  // = 775. The buffer only grows, and later exchanges use it again.
  if (buffer_.size() < need) buffer_.resize(need);

  buffer_[0] = buffer_[1] = 0;  // RSV
  buffer_[2] = 0;               // FRAG: whole datagrams only
  auto addrLen = encodeAddress(hostPort, std::span(buffer_).subspan(3, kMaxAddressLen));
  if (!addrLen) co_return Wrap(where, std::move(addrLen.error()));
  // 10 for an IPv4 destination: three fixed bytes, then type, four address bytes and port.
  const size_t headerLen = 3 + *addrLen;
  std::copy(request.begin(), request.end(), buffer_.begin() + headerLen);

  // A coroutine lambda reads its captures from the closure, not from its own frame. The closure is
  // a local of Exchange, which awaits the result before it returns, so it lives long enough; the
  // same holds for watchControl.
  auto exchange = [this, headerLen, request, reply]() -> asio::awaitable<Result<size_t>> {
    auto [sendEc, sent] = co_await udp_.async_send_to(
        asio::buffer(buffer_.data(), headerLen + request.size()), relay_, use_nothrow);
    if (sendEc) co_return Fail("sending: " + ErrorText(sendEc));
    udp::endpoint from;
    for (;;) {
      // Overwrites the request, which is fine once the send has completed.
      auto [ec, n] = co_await udp_.async_receive_from(asio::buffer(buffer_), from, use_nothrow);
      if (ec) co_return Fail("receiving: " + ErrorText(ec));
      // The length test comes before the look at buffer_[2], which in a shorter datagram could be
      // left over from the request. Skipped datagrams do not restart the timer.
      if (from != relay_ || n < 4 || buffer_[2] != 0) continue;  // not ours, or a fragment
      const size_t addr = addressLength(std::span(buffer_).subspan(3, n - 3));
      // A header that is cut short or of an unknown type is skipped like a stray datagram.
      if (addr == 0) continue;
      // A datagram of 30 bytes from an IPv4 source carries 30 - 3 - 7 = 20 bytes of payload.
      const size_t payload = n - 3 - addr;
      // An oversized reply ends the exchange with an error instead of being cut.
      if (payload > reply.size()) co_return Failf("reply does not fit in {} bytes", reply.size());
      std::copy_n(buffer_.begin() + 3 + addr, payload, reply.begin());
      co_return payload;
    }
  };
  // The association lives only while its control connection does: anything
  // arriving there, or its end, means the proxy has dropped it.
  auto watchControl = [this]() -> asio::awaitable<Status> {
    // The byte itself does not matter: data and end of stream give the same error. Only a
    // cancelled read is told apart, because the association may still be alive then.
    std::array<uint8_t, 1> byte;
    auto [ec, n] = co_await control_.async_read_some(asio::buffer(byte), use_nothrow);
    if (ec == asio::error::operation_aborted) co_return Fail("operation canceled", ErrorKind::Canceled);
    co_return Fail("proxy closed the association");
  };

  asio::steady_timer timer(udp_.get_executor());
  // Counted anew for each exchange, from before the send.
  timer.expires_after(timeout_);
  // Whichever finishes first cancels the other two, and the index tells which it was. Failures
  // come back as values, so a send error also ends the wait at once.
  auto outcome = co_await (exchange() || watchControl() || timer.async_wait(use_nothrow));
  switch (outcome.index()) {
    case 0: {
      auto result = std::move(std::get<0>(outcome));
      if (!result) co_return Wrap(where, std::move(result.error()));
      co_return result;
    }
    case 1: {
      Error why = std::move(std::get<1>(outcome).error());
      // A lost control connection makes the relay useless, so both sockets go and later exchanges
      // fail at the first check. A cancelled read leaves the association open.
      if (why.Kind() != ErrorKind::Canceled) Close();
      co_return Wrap(where, std::move(why));
    }
    // The timer finished first. The association stays open, so one lost datagram does not cost a
    // new handshake.
    default: {
      auto [ec] = std::get<2>(outcome);
      if (ec) co_return Fail(where + ": operation canceled", ErrorKind::Canceled);
      co_return Fail(where + ": i/o timeout", ErrorKind::Timeout);
    }
  }
}

// Closing the control connection also ends the association on the proxy's side. Calling it again
// does no harm.
void Socks5UDPAssociation::Close() {
  closeQuietly(control_);
  closeQuietly(udp_);
}

}  // namespace veilgate::net

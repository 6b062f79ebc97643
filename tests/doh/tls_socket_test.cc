// The TLS socket against a real OpenSSL client on loopback: handshake, the
// Asio stream calls Beast uses (with a write larger than the socket takes at
// once), and the deadline.
#include "doh/tls_socket.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <thread>

#include "net/selfsigned.h"

namespace veilgate::doh {
namespace {

namespace asio = boost::asio;
using asio::ip::tcp;
// Makes co_await hand back the error code inside a tuple instead of throwing it, so that a test
// can compare the code of a failed handshake or read.
constexpr auto use_nothrow = asio::as_tuple(asio::use_awaitable);

// Built on the first call and shared by the later ones. The function keeps ownership, so callers
// must not free it.
SSL_CTX* serverContext() {
  static SSL_CTX* ctx = [] {
    auto pair = net::GenerateSelfSignedCertKeyWithFixtures("tls.example.test", {}, {}, "");
    EXPECT_TRUE(pair);
    SSL_CTX* c = SSL_CTX_new(TLS_server_method());
    // A memory BIO reads the string in place without copying it, so `pair` must live until both
    // BIOs are freed.
    BIO* cb = BIO_new_mem_buf(pair->cert.data(), static_cast<int>(pair->cert.size()));
    X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    BIO* kb = BIO_new_mem_buf(pair->key.data(), static_cast<int>(pair->key.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    EXPECT_EQ(SSL_CTX_use_certificate(c, cert), 1);
    EXPECT_EQ(SSL_CTX_use_PrivateKey(c, key), 1);
    SSL_CTX_set_mode(c, SSL_MODE_RELEASE_BUFFERS);
    // The context took its own references to the certificate and key above, so ours can go.
    X509_free(cert);
    EVP_PKEY_free(key);
    BIO_free(cb);
    BIO_free(kb);
    return c;
  }();
  return ctx;
}

// A blocking client on its own thread: sends `request`, reads `expect`
// bytes back; the bytes read, "" when the handshake failed.
std::string blockingClient(uint16_t port, std::string request, size_t expect) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  asio::io_context io;
  tcp::socket sock(io);
  sock.connect({asio::ip::address_v4::loopback(), port});
  // Bounds each blocking read at 10 seconds: a server that falls silent ends the loop below
  // instead of hanging the test's join.
  timeval tv{10, 0};
  setsockopt(sock.native_handle(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  SSL* s = SSL_new(ctx);
  // The SSL object uses the descriptor without owning it; `sock` closes it when the function
  // returns.
  SSL_set_fd(s, sock.native_handle());
  std::string got;
  if (SSL_connect(s) == 1) {
    SSL_write(s, request.data(), static_cast<int>(request.size()));
    char buf[16384];
    // With `expect` 0 nothing is read, and the client goes straight to its shutdown.
    while (got.size() < expect) {
      int n = SSL_read(s, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    SSL_shutdown(s);
  }
  SSL_free(s);
  SSL_CTX_free(ctx);
  return got;
}

TEST(TLSSocket, HandshakeReadAndLargeWrite) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = acc.local_endpoint().port();
  const std::string reply(4 << 20, 'x');  // larger than a socket buffer: partial writes
  std::string client;
  // The client's calls block, so it needs its own thread while io.run() drives the server side.
  std::thread t([&] { client = blockingClient(port, "ping", reply.size()); });

  std::string heard;
  boost::system::error_code handshake, wrote;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [aec, sock] = co_await acc.async_accept(use_nothrow);
        TLSSocket tls(std::move(sock), serverContext());
        tls.expires_after(std::chrono::seconds(10));
        std::tie(handshake) = co_await tls.async_handshake(use_nothrow);
        // The deadline covers the handshake alone; the 4 MiB transfer must not inherit what is
        // left of it.
        tls.expires_never();
        std::array<char, 4> buf;
        // Completes once the 4 bytes of "ping" fill the buffer or an error comes; on an error n
        // may be short, and `heard` with it.
        auto [rec, n] = co_await asio::async_read(tls, asio::buffer(buf), use_nothrow);
        heard.assign(buf.data(), n);
        std::tie(wrote, std::ignore) = co_await asio::async_write(tls, asio::buffer(reply), use_nothrow);
      },
      asio::detached);
  io.run();
  // The thread writes `client`, so it must end before the checks read it.
  t.join();
  EXPECT_FALSE(handshake) << handshake.message();
  EXPECT_EQ(heard, "ping");
  EXPECT_FALSE(wrote) << wrote.message();
  EXPECT_EQ(client.size(), reply.size());
  EXPECT_EQ(client, reply);
}

TEST(TLSSocket, DeadlineEndsASilentHandshake) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  tcp::socket silent(io);
  silent.connect(acc.local_endpoint());  // connects and never says hello
  boost::system::error_code handshake;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [aec, sock] = co_await acc.async_accept(use_nothrow);
        TLSSocket tls(std::move(sock), serverContext());
        tls.expires_after(std::chrono::milliseconds(50));
        std::tie(handshake) = co_await tls.async_handshake(use_nothrow);
      },
      asio::detached);
  const auto start = std::chrono::steady_clock::now();
  // Returns as soon as the coroutine ends, so 10 seconds is a cap. The deadline should end it
  // after about 50 ms, and the 5-second check below leaves room for a slow machine.
  io.run_for(std::chrono::seconds(10));
  EXPECT_EQ(handshake, asio::error::timed_out);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
}

TEST(TLSSocket, PeerCloseIsEndOfStream) {
  asio::io_context io;
  tcp::acceptor acc(io, {asio::ip::address_v4::loopback(), 0});
  const uint16_t port = acc.local_endpoint().port();
  std::thread t([&] { blockingClient(port, "", 0); });  // handshakes, then closes
  // Starts as success, so a coroutine that never gets to its read fails the check for eof.
  boost::system::error_code read;
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        auto [aec, sock] = co_await acc.async_accept(use_nothrow);
        TLSSocket tls(std::move(sock), serverContext());
        co_await tls.async_handshake(use_nothrow);
        std::array<char, 16> buf;
        std::tie(read, std::ignore) = co_await tls.async_read_some(asio::buffer(buf), use_nothrow);
      },
      asio::detached);
  io.run_for(std::chrono::seconds(10));
  t.join();
  EXPECT_EQ(read, asio::error::eof);
}

}  // namespace
}  // namespace veilgate::doh

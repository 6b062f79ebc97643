/*
 * Runs OpenSSL directly on a non-blocking socket through a small custom BIO, and turns each result
 * into a Step saying how many bytes moved, what readiness to wait for, or why the connection is
 * over. Read, Write and Handshake make one attempt each and share outcome for the translation. The
 * deadline timer sets a flag they check first, and cancels waits in progress.
 */
#include "doh/tls_socket.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <sys/socket.h>

#include <boost/asio/error.hpp>
#include <boost/asio/ssl/error.hpp>
#include <cerrno>

namespace veilgate::doh {

namespace asio = boost::asio;

namespace {

// OpenSSL's own socket BIO writes with write(2), which raises SIGPIPE on a
// connection the peer has reset; this one sends with MSG_NOSIGNAL.
int fdOf(BIO* b) { return static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b))); }

bool retryable(int e) { return e == EAGAIN || e == EWOULDBLOCK || e == EINTR; }

// The retry flag is what makes SSL_get_error answer WANT_WRITE; without it a full socket buffer
// would count as a broken connection.
int bioWrite(BIO* b, const char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::send(fdOf(b), data, static_cast<size_t>(len), MSG_NOSIGNAL);
  if (n < 0 && retryable(errno)) BIO_set_retry_write(b);
  return static_cast<int>(n);
}

int bioRead(BIO* b, char* data, int len) {
  BIO_clear_retry_flags(b);
  ssize_t n = ::recv(fdOf(b), data, static_cast<size_t>(len), 0);
  if (n < 0 && retryable(errno)) BIO_set_retry_read(b);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes anything but success as a failure.
// Nothing is buffered here, so there is nothing to do.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

// A BIO not marked as initialised refuses reads and writes.
int bioCreate(BIO* b) {
  BIO_set_init(b, 1);
  return 1;
}

const BIO_METHOD* socketMethod() {
  // Built once, on first use, and shared by all connections for the life of the process.
  static BIO_METHOD* m = [] {
    BIO_METHOD* bm = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veilgate socket");
    BIO_meth_set_write(bm, bioWrite);
    BIO_meth_set_read(bm, bioRead);
    BIO_meth_set_ctrl(bm, bioCtrl);
    BIO_meth_set_create(bm, bioCreate);
    return bm;
  }();
  return m;
}

}  // namespace

TLSSocket::TLSSocket(asio::ip::tcp::socket sock, SSL_CTX* ctx)
    : impl_(std::make_shared<Impl>(std::move(sock))) {
  // On the failure paths below ssl stays or becomes null, which later calls answer with
  // bad_descriptor.
  error_code ec;
  impl_->sock.non_blocking(true, ec);
  if (ec) return;
  impl_->ssl = SSL_new(ctx);
  if (!impl_->ssl) return;
  SSL_set_accept_state(impl_->ssl);
  // Partial writes let a full socket keep the unwritten tail with the caller.
  SSL_set_mode(impl_->ssl, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
  BIO* bio = BIO_new(socketMethod());
  if (!bio) {
    SSL_free(impl_->ssl);
    impl_->ssl = nullptr;
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(impl_->sock.native_handle())));
  // The SSL now owns the BIO, and SSL_free releases it. The descriptor still belongs to sock.
  SSL_set_bio(impl_->ssl, bio, bio);
}

TLSSocket::~TLSSocket() {
  if (impl_->ssl) SSL_free(impl_->ssl);
  impl_->ssl = nullptr;
  impl_->timer.cancel();
  error_code ec;
  // Closed explicitly, since a pending timer handler may keep Impl alive for a while.
  impl_->sock.close(ec);
}

void TLSSocket::expires_after(std::chrono::steady_clock::duration d) {
  impl_->expired = false;
  impl_->timer.expires_after(d);
  impl_->timer.async_wait([impl = impl_](error_code ec) {
    if (ec) return;  // replaced by another deadline, or the connection is gone
    impl->expired = true;
    error_code ignored;
    // Ends the pending waits with an abort code, which AfterWait replaces with timed_out.
    impl->sock.cancel(ignored);
  });
}

void TLSSocket::expires_never() {
  impl_->expired = false;
  impl_->timer.cancel();
}

TLSSocket::Step TLSSocket::outcome(int rv, size_t n) {
  if (rv == 1) return {n, Want::None, {}};
  // SSL_get_error also looks at the thread's error queue, so the failing branches empty it; a
  // leftover entry could be blamed on another connection.
  const int err = SSL_get_error(impl_->ssl, rv);
  switch (err) {
    case SSL_ERROR_WANT_READ:
      return {0, Want::Read, {}};
    case SSL_ERROR_WANT_WRITE:
      return {0, Want::Write, {}};
    case SSL_ERROR_ZERO_RETURN:
      return {0, Want::None, asio::error::eof};
    case SSL_ERROR_SYSCALL: {
      ERR_clear_error();
      // A close without close_notify, or a reset.
      return {0, Want::None, errno ? error_code(errno, boost::system::system_category()) : asio::error::eof};
    }
    default: {
      unsigned long e = ERR_get_error();
      ERR_clear_error();
      return {0, Want::None, error_code(static_cast<int>(e), asio::error::get_ssl_category())};
    }
  }
}

TLSSocket::Step TLSSocket::Read(std::span<uint8_t> into) {
  if (!impl_->ssl) return {0, Want::None, asio::error::bad_descriptor};
  if (impl_->expired) return {0, Want::None, asio::error::timed_out};
  size_t n = 0;
  // Cleared so that outcome does not take an older errno for this call's failure; zero there means
  // the peer closed.
  errno = 0;
  int rv = SSL_read_ex(impl_->ssl, into.data(), into.size(), &n);
  return outcome(rv, n);
}

// May take less than it was given: 40000 bytes go out as records of 16384, 16384 and 7232 over
// three successful calls. It can also ask for Want::Read, so callers must follow want, not the
// direction of the call.
TLSSocket::Step TLSSocket::Write(std::span<const uint8_t> from) {
  if (!impl_->ssl) return {0, Want::None, asio::error::bad_descriptor};
  if (impl_->expired) return {0, Want::None, asio::error::timed_out};
  size_t n = 0;
  errno = 0;
  int rv = SSL_write_ex(impl_->ssl, from.data(), from.size(), &n);
  return outcome(rv, n);
}

TLSSocket::Step TLSSocket::Handshake() {
  if (!impl_->ssl) return {0, Want::None, asio::error::bad_descriptor};
  if (impl_->expired) return {0, Want::None, asio::error::timed_out};
  errno = 0;
  int rv = SSL_do_handshake(impl_->ssl);
  return outcome(rv, 0);
}

}  // namespace veilgate::doh

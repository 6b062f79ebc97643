// A server-side TLS connection driven by OpenSSL straight on its socket:
// OpenSSL reads and writes the descriptor itself (non-blocking) and the
// socket only waits for readiness. Asio's ssl::stream would put two 17 KiB
// staging buffers and a BIO pair of two more in front of every connection,
// all kept while an HTTP/2 client sits idle; here an idle connection keeps
// the SSL object alone (SSL_MODE_RELEASE_BUFFERS frees its record buffers).
//
// Meets Asio's AsyncReadStream and AsyncWriteStream, so Beast reads and
// writes HTTP/1.1 through it; HTTP/2 uses the non-suspending Read/Write
// calls and waits for readiness itself. A coroutine header: it includes Asio.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/append.hpp>
#include <boost/asio/compose.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/system/error_code.hpp>
#include <chrono>
#include <cstddef>
#include <memory>
#include <span>

namespace veilgate::doh {

class TLSSocket {
 public:
  using executor_type = boost::asio::ip::tcp::socket::executor_type;
  using error_code = boost::system::error_code;

  // Takes the accepted socket; the connection is unusable (every call
  // fails) when OpenSSL cannot make its state.
  TLSSocket(boost::asio::ip::tcp::socket sock, SSL_CTX* ctx);
  TLSSocket(const TLSSocket&) = delete;
  TLSSocket& operator=(const TLSSocket&) = delete;
  ~TLSSocket();

  executor_type get_executor() { return impl_->sock.get_executor(); }
  boost::asio::ip::tcp::socket& socket() { return impl_->sock; }
  SSL* native_handle() { return impl_->ssl; }

  // Once the deadline passes, the waits of every call fail with timed_out
  // until another deadline is set.
  void expires_after(std::chrono::steady_clock::duration d);
  void expires_never();

  // The outcome of one non-suspending call.
  enum class Want { None, Read, Write };
  struct Step {
    size_t bytes = 0;        // moved by the call
    Want want = Want::None;  // what to wait for before calling again
    error_code error;        // the connection is over (eof when the peer closed)
  };
  Step Read(std::span<uint8_t> into);
  Step Write(std::span<const uint8_t> from);
  Step Handshake();

  // Waits for the descriptor to become readable or writable.
  template <class Token>
  auto async_wait_for(Want w, Token&& token) {
    return impl_->sock.async_wait(
        w == Want::Write ? boost::asio::ip::tcp::socket::wait_write : boost::asio::ip::tcp::socket::wait_read,
        std::forward<Token>(token));
  }
  // The deadline's verdict for a wait that ended with `ec`.
  error_code AfterWait(error_code ec) const {
    if (impl_->expired) return boost::asio::error::timed_out;
    return ec;
  }

  template <class Token>
  auto async_handshake(Token&& token) {
    return run<void(error_code)>(HandshakeOp{this}, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    return run<void(error_code, size_t)>(IoOp<false>{this, first(b)}, std::forward<Token>(token));
  }
  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    return run<void(error_code, size_t)>(IoOp<true>{this, first(b)}, std::forward<Token>(token));
  }

 private:
  struct Impl {
    Impl(boost::asio::ip::tcp::socket s) : sock(std::move(s)), timer(sock.get_executor()) {}
    boost::asio::ip::tcp::socket sock;
    boost::asio::steady_timer timer;
    SSL* ssl = nullptr;
    bool expired = false;
  };

  template <class B>
  static std::span<uint8_t> first(const B& b) {
    for (auto it = boost::asio::buffer_sequence_begin(b); it != boost::asio::buffer_sequence_end(b); ++it) {
      auto buf = boost::asio::buffer(*it);
      if (buf.size() > 0)
        return {static_cast<uint8_t*>(const_cast<void*>(static_cast<const void*>(buf.data()))), buf.size()};
    }
    return {};
  }

  template <class Sig, class Op, class Token>
  auto run(Op op, Token&& token) {
    return boost::asio::async_compose<Token, Sig>(std::move(op), token, impl_->sock);
  }

  // One attempt, then a readiness wait and another, until done. A result
  // found at once is delivered through the executor, never inline.
  template <bool kWrite>
  struct IoOp {
    TLSSocket* s;
    std::span<uint8_t> buf;
    bool waited = false;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (waited && (ec = s->AfterWait(ec))) return self.complete(ec, 0);
      Step st = buf.empty() ? Step{} : kWrite ? s->Write(buf) : s->Read(buf);
      if (st.want != Want::None) {
        waited = true;
        return s->async_wait_for(st.want, std::move(self));
      }
      if (waited) return self.complete(st.error, st.bytes);
      auto ex = s->get_executor();
      boost::asio::post(ex, boost::asio::append(std::move(self), Done{st.error, st.bytes}));
    }
    struct Done {
      error_code ec;
      size_t n;
    };
    template <class Self>
    void operator()(Self& self, Done d) {
      self.complete(d.ec, d.n);
    }
  };
  struct HandshakeOp {
    TLSSocket* s;
    bool waited = false;
    template <class Self>
    void operator()(Self& self, error_code ec = {}) {
      if (waited && (ec = s->AfterWait(ec))) return self.complete(ec);
      Step st = s->Handshake();
      if (st.want != Want::None) {
        waited = true;
        return s->async_wait_for(st.want, std::move(self));
      }
      if (waited) return self.complete(st.error);
      auto ex = s->get_executor();
      boost::asio::post(ex, boost::asio::append(std::move(self), st.error, true));
    }
    template <class Self>
    void operator()(Self& self, error_code ec, bool) {
      self.complete(ec);
    }
  };

  Step outcome(int rv, size_t n);

  // Shared with the deadline's timer handler, which may run after the
  // connection is gone.
  std::shared_ptr<Impl> impl_;
};

}  // namespace veilgate::doh

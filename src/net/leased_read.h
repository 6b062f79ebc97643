// Reads into a buffer taken only once the bytes are there.
//
// A relay direction waiting for its peer should hold no buffer, yet a wait
// followed by a read costs Asio an epoll_ctl(2) per wait (its waits re-arm
// the descriptor) on top of the read. A read into a LeasedBuffer is an
// ordinary Asio read, which waits without re-arming: the buffer is leased
// from the pool inside the read itself, when the socket has bytes, and given
// back when it has none.
//
// A read that returned less than the buffer holds has emptied the socket of
// bytes, but not of an end of stream that came with them: the next read is
// still tried at once, as Asio does, since no new readiness would report
// that end.
//
//   socket.async_read_some(net::LeasedBuffer(lease, pool), handler);   // lease filled on success
//
// Where the specialisation below does not apply (another Boost version),
// the buffer is leased before the read starts and held while it waits.
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>

#include "net/buffer_pool.h"

#if BOOST_VERSION >= 108100 && BOOST_VERSION < 109000 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
#define VG_LEASED_READ_IN_REACTOR 1
#endif

namespace veilgate::net {

// The lease to fill and the pool to fill it from. As a buffer sequence it
// claims the pool's buffer size, so that Asio does not take it for an empty
// read; the bytes go to the lease.
struct LeasedBuffer : boost::asio::mutable_buffer {
  LeasedBuffer(BufferPool::Lease& l, BufferPool& p)
      : boost::asio::mutable_buffer(prepared(l, p), BufferPool::kBufferSize), lease(&l), pool(&p) {}
  BufferPool::Lease* lease;
  BufferPool* pool;

 private:
  static void* prepared(BufferPool::Lease& l, BufferPool& p) {
#ifndef VG_LEASED_READ_IN_REACTOR
    if (!l) l = p.Take();
    return l.data();
#else
    (void)p;
    return l.data();  // not read from: the read below takes its own lease
#endif
  }
};

}  // namespace veilgate::net

#ifdef VG_LEASED_READ_IN_REACTOR
namespace boost::asio::detail {

template <>
class reactive_socket_recv_op_base<veilgate::net::LeasedBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const veilgate::net::LeasedBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    veilgate::net::BufferPool::Lease& lease = *o->buffer_.lease;
    if (!lease) lease = o->buffer_.pool->Take();
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, lease.data(), lease.size(), o->flags_, stream, o->ec_,
                                        o->bytes_transferred_)) {
      lease.Release();  // nothing there yet: no buffer while waiting
      return not_done;
    }
    if (stream && o->bytes_transferred_ == 0) return done_and_exhausted;  // the end of the stream
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  veilgate::net::LeasedBuffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif

// Reads that leave the socket's next readiness to the reactor.
//
// Asio tries every read at once when it is started and, when that finds
// nothing (EAGAIN), waits for the socket's next readiness. An HTTP exchange
// reads a request or response, answers, and then reads again before the
// peer can have sent its next message: the attempt at once fails almost
// every time, one wasted system call per read. Asio already stops trying at
// once after a read that found the end of the stream, until the socket is
// reported ready again; a read into a DrainingBuffer also stops it after a
// read that returned less than it had room for, since that read emptied the
// socket's receive queue. Anything that arrives later makes the socket ready
// again, and its readiness runs the waiting read, so nothing is missed.
//
//   co_await socket.async_read_some(net::DrainingBuffer(asio::buffer(bytes)), token);
#pragma once

#include <boost/asio/buffer.hpp>
#include <boost/asio/detail/reactive_socket_recv_op.hpp>
#include <boost/asio/detail/socket_ops.hpp>
#include <boost/version.hpp>

namespace veilgate::net {

struct DrainingBuffer : boost::asio::mutable_buffer {
  explicit DrainingBuffer(boost::asio::mutable_buffer b) : boost::asio::mutable_buffer(b) {}
};

}  // namespace veilgate::net

#if BOOST_VERSION >= 108100 && BOOST_VERSION < 109000 && !defined(BOOST_ASIO_HAS_IO_URING_AS_DEFAULT)
namespace boost::asio::detail {

// The receive of a DrainingBuffer: Asio's own, as one buffer, except that a
// read shorter than the buffer reports the socket exhausted (Asio's reactor
// then waits for the next readiness before it reads the socket again).
template <>
class reactive_socket_recv_op_base<veilgate::net::DrainingBuffer> : public reactor_op {
 public:
  reactive_socket_recv_op_base(const boost::system::error_code& success_ec, socket_type socket,
                               socket_ops::state_type state, const veilgate::net::DrainingBuffer& buffer,
                               socket_base::message_flags flags, func_type complete_func)
      : reactor_op(success_ec, &reactive_socket_recv_op_base::do_perform, complete_func),
        socket_(socket),
        state_(state),
        buffer_(buffer),
        flags_(flags) {}

  static status do_perform(reactor_op* base) {
    auto* o = static_cast<reactive_socket_recv_op_base*>(base);
    const bool stream = (o->state_ & socket_ops::stream_oriented) != 0;
    if (!socket_ops::non_blocking_recv1(o->socket_, o->buffer_.data(), o->buffer_.size(), o->flags_, stream,
                                        o->ec_, o->bytes_transferred_))
      return not_done;
    if (stream && !o->ec_ && o->bytes_transferred_ < o->buffer_.size()) return done_and_exhausted;
    if (stream && o->bytes_transferred_ == 0) return done_and_exhausted;
    return done;
  }

 private:
  socket_type socket_;
  socket_ops::state_type state_;
  veilgate::net::DrainingBuffer buffer_;
  socket_base::message_flags flags_;
};

}  // namespace boost::asio::detail
#endif

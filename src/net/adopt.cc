#include "net/adopt.h"

#include <boost/version.hpp>

namespace veilgate::net {

namespace {

using boost::asio::ip::tcp;

// Asio keeps a socket's state flags in its implementation, a protected
// member of the socket class; a pointer to it formed in a derived class
// reaches it on any socket. Checked against Boost 1.81, the version the
// service is built with; other versions take Asio's own way.
struct SocketImpl : tcp::socket {
  static constexpr auto kImpl = &SocketImpl::impl_;
};

}  // namespace

void AdoptOwned(tcp::socket& socket, const tcp& protocol, int fd, boost::system::error_code& ec) {
  socket.assign(protocol, fd, ec);
  if (ec) return;
#if BOOST_VERSION >= 108100 && BOOST_VERSION < 109000
  namespace ops = boost::asio::detail::socket_ops;
  auto& impl = (socket.*SocketImpl::kImpl).get_implementation();
  impl.state_ = static_cast<ops::state_type>((impl.state_ & ~ops::possible_dup) | ops::internal_non_blocking);
#else
  socket.native_non_blocking(true, ec);
#endif
}

}  // namespace veilgate::net

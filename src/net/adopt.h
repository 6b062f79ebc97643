// Handing Asio a TCP descriptor the service made itself (by accept4 or
// socket, already non-blocking). Asio treats any descriptor it is handed as
// one of unknown origin: it switches it to non-blocking again (an ioctl at
// its first operation) and, since a duplicate of it might exist, removes it
// from epoll before closing it (an epoll_ctl). Neither is needed for a
// descriptor that was made non-blocking and has no duplicate: each new
// connection saves both system calls.
#pragma once

#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

namespace veilgate::net {

// Makes `socket` (not open, on the loop that will run it) own `fd`, a
// non-blocking TCP descriptor of `protocol` that nothing else refers to.
// On failure `fd` is left to the caller.
void AdoptOwned(boost::asio::ip::tcp::socket& socket, const boost::asio::ip::tcp& protocol, int fd,
                boost::system::error_code& ec);

}  // namespace veilgate::net

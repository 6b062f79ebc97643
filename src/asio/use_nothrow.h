// The completion token of our coroutines: an operation's error comes back as
// the first element of a tuple instead of as an exception, so a failed read
// or a cancelled timer is an ordinary branch, not an unwinding.
#pragma once

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace veilgate {

inline constexpr auto use_nothrow = boost::asio::as_tuple(boost::asio::use_awaitable);

}  // namespace veilgate

// The text of a system error as our messages write it: a lower-case phrase
// such as "connection refused", where strerror() would capitalise it.
#pragma once

#include <boost/system/error_code.hpp>
#include <string>

namespace veilgate::net {

// An error code's message with its first letter lowered (an acronym such as
// "EOF" stays as it is).
std::string ErrorText(const boost::system::error_code& ec);

// The same for an errno value.
std::string ErrnoText(int err);

}  // namespace veilgate::net

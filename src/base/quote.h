// Go-style "%q" quoting: the text in double quotes with backslash escapes, as
// error messages show user-supplied values.
#pragma once

#include <string>
#include <string_view>

namespace veilgate {

std::string Quote(std::string_view text);

}  // namespace veilgate

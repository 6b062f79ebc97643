// Character tests and comparisons of protocol and configuration text (header
// values, host names, numbers) by ASCII alone, whatever the C locale says.
#pragma once

#include <string_view>

namespace veilgate {

inline bool IsDigitASCII(char c) { return c >= '0' && c <= '9'; }

inline char LowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

inline bool EqualsIgnoreCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerASCII(a[i]) != LowerASCII(b[i])) return false;
  return true;
}

}  // namespace veilgate

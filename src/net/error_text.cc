/*
 * Fetches a code's message and lowers its first ASCII capital unless a second capital follows; an
 * empty message is returned as it is.
 */
#include "net/error_text.h"

namespace veilgate::net {

std::string ErrorText(const boost::system::error_code& ec) {
  std::string text = ec.message();
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      (text.size() < 2 || !(text[1] >= 'A' && text[1] <= 'Z')))
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  return text;
}

std::string ErrnoText(int err) {
  return ErrorText(boost::system::error_code(err, boost::system::system_category()));
}

}  // namespace veilgate::net

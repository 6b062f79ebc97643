/*
 * Supplies the default configuration and splits upstream entries; the type is checked for its
 * characters only, and Exchanger::doDNSQuery decides whether it is supported.
 */
#include "doh/config.h"

namespace veilgate::doh {

Config NewDefaultConfig() {
  Config c;
  c.Listen = {"127.0.0.1:8053", "[::1]:8053"};
  c.Path = "/dns-query";
  c.Upstream = {"udp:8.8.8.8:53", "udp:8.8.4.4:53"};
  c.Timeout = 10;
  c.Tries = 1;
  return c;
}

AddressAndType addressAndType(std::string_view entry) {
  const size_t colon = entry.find(':');
  if (colon == 0 || colon == std::string_view::npos) return {};
  for (char ch : entry.substr(0, colon))
    if (!((ch >= 'a' && ch <= 'z') || ch == '-')) return {};
  // Later colons stay in the address: "udp:[::1]:53" gives "[::1]:53".
  return {std::string(entry.substr(colon + 1)), std::string(entry.substr(0, colon))};
}

}  // namespace veilgate::doh

/*
 * Expands a bind address and its additional ports into the list of host:port strings kept in the
 * Config. Each public setter passes its own group of Config fields to setListeners, which calls
 * parseBinders; that reads the address with parseAddrPort and the ports with parseRanges, then
 * joins the one IP with each port. Errors travel back up the same path, gaining context at the
 * levels that wrap them, and the Config is written only after everything has parsed.
 */
#include "conf/listeners.h"

#include <cstdint>
#include <limits>
#include <optional>

#include "base/quote.h"
#include "net/ip.h"

namespace veilgate::conf {
namespace {

// A decimal integer the way the configuration has always accepted one: an
// optional sign, then digits only, within 64 bits. The error texts name the
// input the same way ("strconv.Atoi: parsing \" 8080\": invalid syntax"), as
// operators already search for them.
Result<int64_t> parseInt(std::string_view text) {
  const std::string prefix = "strconv.Atoi: parsing " + Quote(text) + ": ";
  std::string_view digits = text;
  bool negative = false;
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) {
    negative = digits[0] == '-';
    digits.remove_prefix(1);
  }
  // Catches both the empty text and a lone sign.
  if (digits.empty()) return Fail(prefix + "invalid syntax");
  uint64_t magnitude = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return Fail(prefix + "invalid syntax");
    const unsigned d = static_cast<unsigned>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With magnitude
    // 1844674407370955161 a next digit of 5 still fits in 64 bits, while 6 is refused.
    if (magnitude > (std::numeric_limits<uint64_t>::max() - d) / 10)
      return Fail(prefix + "value out of range");
    magnitude = magnitude * 10 + d;
  }
  // The negative side reaches one further: -9223372036854775808 is accepted, +9223372036854775808
  // is not.
  const uint64_t limit = negative ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1;
  if (magnitude > limit) return Fail(prefix + "value out of range");
  // The minimum is returned directly because its magnitude has no positive int64_t to negate.
  if (negative)
    return magnitude == limit ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(magnitude);
  return static_cast<int64_t>(magnitude);
}

struct AddrPort {
  net::IP ip;
  uint16_t port = 0;
};

// An IP literal and a port, nothing else: "192.0.2.1:80", "[2001:db8::1]:80",
// "[fe80::1%eth0]:80". IPv6 needs its brackets and IPv4 must not have them.
Result<AddrPort> parseAddrPort(std::string_view text) {
  const std::string where = "ParseAddrPort(" + Quote(text) + "): ";
  // The last colon is the separator, so the colons inside an IPv6 address stay with the host.
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail(where + "not an ip:port");
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.empty()) return Fail(where + "no IP");
  if (port.empty()) return Fail(where + "no port");
  bool bracketed = false;
  if (host[0] == '[') {
    if (host.size() < 2 || host.back() != ']') return Fail(where + "missing ]");
    host = host.substr(1, host.size() - 2);
    bracketed = true;
  }
  uint32_t portValue = 0;
  for (char c : port) {
    // The limit is checked after each digit, so portValue cannot overflow however long the text
    // is. Unlike parseInt this takes no sign, and port 0 passes here although parseRanges refuses
    // it.
    if (c < '0' || c > '9' || (portValue = portValue * 10 + static_cast<uint32_t>(c - '0')) > 65535)
      return Fail(where + "invalid port " + Quote(port));
  }
  auto ip = net::IP::Parse(host);
  if (!ip) return Fail(where + "unable to parse IP " + Quote(host));
  // The brackets can be judged only now, once parsing has told which family the address belongs
  // to.
  if (bracketed && ip->Is4()) return Fail(where + "square brackets can only be used with IPv6 addresses");
  if (!bracketed && ip->Is6()) return Fail(where + "IPv6 addresses must be surrounded by square brackets");
  return AddrPort{std::move(*ip), static_cast<uint16_t>(portValue)};
}

Status setListeners(std::string_view bindAddr, const std::vector<std::string>& additional,
                    std::vector<std::string>& out, std::string_view kind) {
  auto listeners = parseBinders(bindAddr, additional);
  if (!listeners)
    return Wrap(fmt::format("error parsing bind addresses for {}", kind), std::move(listeners.error()));
  out = std::move(*listeners);
  return Ok();
}

}  // namespace

Result<std::vector<uint16_t>> parseRanges(const std::vector<std::string>& items) {
  std::vector<uint16_t> ports;
  for (const std::string& item : items) {
    // A leading minus counts as the dash, so "-5" is read as a range with an empty start and fails
    // there.
    const size_t dash = item.find('-');
    if (dash == std::string::npos) {
      auto port = parseInt(item);
      if (!port) return Wrap("error parsing port", std::move(port.error()));
      // Checked at full width before narrowing; otherwise 65616 would wrap to port 80.
      if (*port < 1 || *port > 65535) return Failf("port {} out of valid range (1-65535)", *port);
      ports.push_back(static_cast<uint16_t>(*port));
      continue;
    }
    // Pieces after a second dash are ignored: "1-2-3" is the range 1-2.
    const std::string_view rest = std::string_view(item).substr(dash + 1);
    const std::string_view startText = std::string_view(item).substr(0, dash);
    const std::string_view endText = rest.substr(0, rest.find('-'));
    auto start = parseInt(startText);
    if (!start)
      return Wrap(fmt::format("error parsing port range start {}", Quote(startText)),
                  std::move(start.error()));
    auto end = parseInt(endText);
    if (!end)
      return Wrap(fmt::format("error parsing port range end {}", Quote(endText)), std::move(end.error()));
    // These three tests are enough: with start <= end, the lower bound on start and the upper
    // bound on end hold for both.
    if (*start < 1 || *end > 65535 || *end < *start)
      return Failf("invalid port range {}-{} (must be 1-65535, start <= end)", *start, *end);
    // The counter is wider than a port on purpose: a uint16_t would wrap from 65535 to 0 and the
    // loop would not end.
    for (int64_t p = *start; p <= *end; ++p) ports.push_back(static_cast<uint16_t>(p));
  }
  return ports;
}

Result<std::vector<std::string>> parseBinders(std::string_view bindAddr,
                                              const std::vector<std::string>& additional) {
  std::vector<std::string> listeners;
  // Returns before the additional items are read, so a malformed one goes unreported when there is
  // no bind address.
  if (bindAddr.empty()) return listeners;
  auto bind = parseAddrPort(bindAddr);
  if (!bind)
    return Wrap(fmt::format("error parsing bind address {}", Quote(bindAddr)), std::move(bind.error()));
  auto ports = parseRanges(additional);
  if (!ports) return Wrap("error parsing bind address range", std::move(ports.error()));

  const std::string host = bind->ip.String();
  listeners.reserve(1 + ports->size());
  listeners.push_back(net::JoinHostPort(host, std::to_string(bind->port)));
  for (uint16_t port : *ports) listeners.push_back(net::JoinHostPort(host, std::to_string(port)));
  return listeners;
}

// An empty BindHTTP succeeds and leaves BindHTTPListeners empty, even if additional ports are set.
Status SetBindHTTPListeners(Config& config, const log::Logger&) {
  return setListeners(config.BindHTTP, config.BindHTTPAdditional, config.BindHTTPListeners, "HTTP");
}

// Shares no fields with the HTTP setter, so the two can run in either order.
Status SetBindHTTPSListeners(Config& config, const log::Logger&) {
  return setListeners(config.BindHTTPS, config.BindHTTPSAdditional, config.BindHTTPSListeners, "HTTPS");
}

}  // namespace veilgate::conf

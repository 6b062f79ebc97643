/*
 * Holds IP addresses as raw bytes with a length and an optional zone, and converts them to and
 * from text. Parse applies its own checks before handing the text to inet_pton, and then builds
 * the value through V4 or V6. The loopback and private tests first unmap an IPv4-mapped address,
 * so both spellings get the same answer. The remaining functions split and join "host:port" text
 * and work on strings alone, without checking that the host is an address.
 */
#include "net/ip.h"

#include <arpa/inet.h>

#include <cstring>

namespace veilgate::net {

// Only the first 4 bytes of the 16-byte storage are filled; `len_` tells readers how many count.
IP IP::V4(std::array<uint8_t, 4> b) {
  IP ip;
  std::memcpy(ip.bytes_.data(), b.data(), 4);
  ip.len_ = 4;
  return ip;
}

IP IP::V6(std::array<uint8_t, 16> b, std::string zone) {
  IP ip;
  ip.bytes_ = b;
  ip.len_ = 16;
  ip.zone_ = std::move(zone);
  return ip;
}

std::optional<IP> IP::Parse(std::string_view text) {
  // inet_pton stops at a NUL: refuse one, or "192.0.2.1\0junk" would pass.
  if (text.empty() || text.size() > 64 || text.find('\0') != std::string_view::npos) return std::nullopt;
  // Room for the 64 characters allowed above plus the terminator that inet_pton needs.
  char buf[65];
  if (text.find(':') == std::string_view::npos) {
    // inet_pton accepts exactly four decimal octets; refuse leading zeros,
    // which other parsers read as octal.
    size_t start = 0;
    while (start <= text.size()) {
      size_t dot = text.find('.', start);
      size_t end = dot == std::string_view::npos ? text.size() : dot;
      if (end - start > 1 && text[start] == '0') return std::nullopt;
      if (dot == std::string_view::npos) break;
      start = dot + 1;
    }
    std::memcpy(buf, text.data(), text.size());
    buf[text.size()] = 0;
    std::array<uint8_t, 4> b{};
    if (inet_pton(AF_INET, buf, b.data()) != 1) return std::nullopt;
    return V4(b);
  }
  std::string_view addr = text;
  std::string zone;
  // The zone is cut off because inet_pton does not take one; "fe80::1%eth0" is parsed as "fe80::1"
  // with zone "eth0". A trailing "%" with nothing after it is refused.
  if (auto pct = text.find('%'); pct != std::string_view::npos) {
    addr = text.substr(0, pct);
    zone = std::string(text.substr(pct + 1));
    if (zone.empty()) return std::nullopt;
  }
  std::memcpy(buf, addr.data(), addr.size());
  buf[addr.size()] = 0;
  std::array<uint8_t, 16> b{};
  if (inet_pton(AF_INET6, buf, b.data()) != 1) return std::nullopt;
  return V6(b, std::move(zone));
}

bool IP::Is4In6() const {
  static constexpr uint8_t kPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return len_ == 16 && std::memcmp(bytes_.data(), kPrefix, 12) == 0;
}

IP IP::Unmap() const {
  if (!Is4In6()) return *this;
  return V4({bytes_[12], bytes_[13], bytes_[14], bytes_[15]});
}

bool IP::IsLoopback() const {
  IP a = Unmap();
  if (a.Is4()) return a.bytes_[0] == 127;
  if (!a.Is6()) return false;
  for (int i = 0; i < 15; ++i)
    if (a.bytes_[i] != 0) return false;
  return a.bytes_[15] == 1;
}

bool IP::IsPrivate() const {
  IP a = Unmap();
  if (a.Is4()) {
    const uint8_t* b = a.bytes_.data();
    // The mask keeps the upper four bits of the second byte, so 172.16 to 172.31 match: 31 & 0xf0
    // is 16, but 32 & 0xf0 is 32.
    return b[0] == 10 || (b[0] == 172 && (b[1] & 0xf0) == 16) || (b[0] == 192 && b[1] == 168);
  }
  // Ignoring the lowest bit accepts both 0xfc and 0xfd as first byte, which is fc00::/7.
  return a.Is6() && (a.bytes_[0] & 0xfe) == 0xfc;
}

bool IP::IsUnspecified() const {
  if (!IsValid()) return false;
  for (size_t i = 0; i < len_; ++i)
    if (bytes_[i] != 0) return false;
  return true;
}

std::string IP::String() const {
  if (!IsValid()) return "invalid IP";
  if (Is4()) {
    // inet_ntop formats IPv4 through sprintf, many times slower than this,
    // and the relays write a client's address per connection.
    char buf[16];
    char* p = buf;
    for (int i = 0; i < 4; ++i) {
      unsigned b = bytes_[i];
      if (i > 0) *p++ = '.';
      if (b >= 100) *p++ = static_cast<char>('0' + b / 100);
      // Tested on the whole value, not on the digit, so the middle zero of 105 is kept.
      if (b >= 10) *p++ = static_cast<char>('0' + b / 10 % 10);
      *p++ = static_cast<char>('0' + b % 10);
    }
    return std::string(buf, p);
  }
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(Is4() ? AF_INET : AF_INET6, bytes_.data(), buf, sizeof buf);
  std::string out(buf);
  if (!zone_.empty()) out += "%" + zone_;
  return out;
}

std::optional<HostPort> SplitHostPort(std::string_view text, std::string* error) {
  // Same checks, in the same order, as Go's net.SplitHostPort, whose error
  // texts operators and tests already know; an empty address names none.
  auto fail = [&](std::string_view why) -> std::optional<HostPort> {
    if (error)
      *error = text.empty() ? std::string(why) : "address " + std::string(text) + ": " + std::string(why);
    return std::nullopt;
  };
  auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return fail("missing port in address");
  HostPort hp;
  size_t noOpen = 0, noClose = 0;  // where '[' and ']' may no longer appear
  // Indexing is valid because a colon was found, so the text is not empty.
  if (text[0] == '[') {
    auto close = text.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in address");
    if (close + 1 == text.size()) return fail("missing port in address");
    if (close + 1 != colon) {
      // "[::1]x:80" or "[::1]:80:90"
      if (text[close + 1] == ':') return fail("too many colons in address");
      return fail("missing port in address");
    }
    hp.host = std::string(text.substr(1, close - 1));
    // Skips the brackets already accounted for: in "[::1]:80" the search for '[' starts at 1 and
    // the one for ']' at 5, so a second bracket of either kind is an error.
    noOpen = 1;
    noClose = close + 1;
  } else {
    hp.host = std::string(text.substr(0, colon));
    if (hp.host.find(':') != std::string::npos) return fail("too many colons in address");
  }
  if (text.find('[', noOpen) != std::string_view::npos) return fail("unexpected '[' in address");
  if (text.find(']', noClose) != std::string_view::npos) return fail("unexpected ']' in address");
  hp.port = std::string(text.substr(colon + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // A colon in the host marks an IPv6 literal, so "::1" and "80" become "[::1]:80".
  if (host.find(':') != std::string_view::npos) return "[" + std::string(host) + "]:" + std::string(port);
  return std::string(host) + ":" + std::string(port);
}

// The view returned points into `storage` or into `destination`, so both must outlive it. Text
// without a port falls through: "[::1]" loses its brackets, and "example.com" or a bare "::1" is
// returned whole.
std::string_view HostOf(std::string_view destination, std::string& storage) {
  if (auto hp = SplitHostPort(destination)) {
    storage = std::move(hp->host);
    return storage;
  }
  if (destination.size() >= 2 && destination.front() == '[' && destination.back() == ']')
    return destination.substr(1, destination.size() - 2);
  return destination;
}

}  // namespace veilgate::net

// IP address values as the service compares them: 4 bytes for IPv4, 16 for
// IPv6 (an IPv4-mapped IPv6 address stays 16 bytes and is a different value
// from its IPv4 form), plus an optional IPv6 zone kept as text.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace veilgate::net {

class IP {
 public:
  IP() = default;  // the invalid address: IsValid() is false
  static IP V4(std::array<uint8_t, 4> b);
  static IP V6(std::array<uint8_t, 16> b, std::string zone = {});

  // Parses dotted IPv4 ("192.0.2.1") or IPv6 text ("2001:db8::1", "fe80::1%eth0").
  // No brackets, no port. Leading zeros in IPv4 octets are refused.
  static std::optional<IP> Parse(std::string_view text);

  bool IsValid() const { return len_ != 0; }
  bool Is4() const { return len_ == 4; }
  bool Is6() const { return len_ == 16; }
  bool Is4In6() const;  // ::ffff:a.b.c.d
  IP Unmap() const;     // the IPv4 inside an IPv4-mapped address, else itself
  const uint8_t* Bytes() const { return bytes_.data(); }
  size_t Size() const { return len_; }
  const std::string& Zone() const { return zone_; }

  bool IsLoopback() const;     // 127/8, ::1 (mapped addresses judged by their IPv4)
  bool IsPrivate() const;      // 10/8, 172.16/12, 192.168/16, fc00::/7 (mapped judged as IPv4)
  bool IsUnspecified() const;  // 0.0.0.0 or ::

  // Text form: dotted IPv4, shortest IPv6 (RFC 5952), "%zone" appended when set.
  std::string String() const;

  friend bool operator==(const IP& a, const IP& b) {
    return a.len_ == b.len_ && a.bytes_ == b.bytes_ && a.zone_ == b.zone_;
  }

 private:
  std::array<uint8_t, 16> bytes_{};
  uint8_t len_ = 0;
  std::string zone_;
};

// "host:port" split by the last ':'; a host holding ':' must be in brackets,
// which are removed. Errors read like Go's net.SplitHostPort:
// "address X: missing port in address", "address X: too many colons in address".
struct HostPort {
  std::string host;
  std::string port;
};
std::optional<HostPort> SplitHostPort(std::string_view text, std::string* error = nullptr);

// The host of a Host header or host[:port] value: without its port, an IPv6
// literal without its brackets; `storage` holds the text when it had to be
// copied.
std::string_view HostOf(std::string_view destination, std::string& storage);

// "host:port" with brackets around a host that contains ':'.
std::string JoinHostPort(std::string_view host, std::string_view port);

}  // namespace veilgate::net

/*
 * Finds the client address to use for Client Subnet and parses the subnet a request gives as text.
 * findClientIP tries X-Forwarded-For from left to right, then X-Real-IP, then the peer address,
 * and passes over addresses that IsNonGlobal finds in the prefix tables; ECSAllowNonGlobalIP lifts
 * that test for the last two sources only. parseSubnet does not consult the tables.
 */
#include <cstring>

#include "base/quote.h"
#include "doh/request.h"

namespace veilgate::doh {
namespace {

struct Prefix {
  uint8_t bytes[16];
  uint8_t bits;
};

// Networks that never hold a client's public address.
constexpr Prefix kNonGlobalV4[] = {
    {{0}, 8},         {{10}, 8},       {{100, 64}, 10},      {{127}, 8},
    {{169, 254}, 16}, {{172, 16}, 12}, {{192, 0, 0, 0}, 29}, {{192, 88, 99}, 24},
    {{192, 168}, 16}, {{240}, 4},
};
// The first entry covers both :: and ::1, which differ only in the last bit.
constexpr Prefix kNonGlobalV6[] = {
    {{0}, 127},
    {{0x01, 0x00}, 64},
    {{0xfc}, 7},
    {{0xfe, 0x80}, 10},
};

// Compares the whole bytes first, then the leftover bits under a mask. For 172.16/12 one byte is
// compared and the mask is 0xF0, so 172.31.x.x matches (0x1F gives 0x10) and 172.32.x.x does not
// (0x20).
bool contains(const Prefix& p, const uint8_t* addr) {
  size_t full = p.bits / 8;
  if (std::memcmp(p.bytes, addr, full) != 0) return false;
  unsigned rest = p.bits % 8;
  if (rest == 0) return true;
  uint8_t mask = static_cast<uint8_t>(0xFF << (8 - rest));
  return (p.bytes[full] & mask) == (addr[full] & mask);
}

std::string_view trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r'))
    s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

}  // namespace

bool IsNonGlobal(const net::IP& ip) {
  net::IP a = ip.Unmap();
  if (a.Is4()) {
    for (const Prefix& p : kNonGlobalV4)
      if (contains(p, a.Bytes())) return true;
    return false;
  }
  if (a.Is6()) {
    for (const Prefix& p : kNonGlobalV6)
      if (contains(p, a.Bytes())) return true;
  }
  return false;
}

std::optional<net::IP> findClientIP(const Config& conf, const HttpRequest& req, const Form& query) {
  if (EqualFold(query.Value("no_ecs"), "true")) return std::nullopt;

  if (const std::string* xff = req.Header("X-Forwarded-For")) {
    std::string_view rest = *xff;
    for (;;) {
      size_t comma = rest.find(',');
      if (auto ip = net::IP::Parse(trimSpace(rest.substr(0, comma))); ip && !IsNonGlobal(*ip)) return ip;
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
  }

  if (const std::string* xri = req.Header("X-Real-IP")) {
    auto ip = net::IP::Parse(trimSpace(*xri));
    if (conf.ECSAllowNonGlobalIP) return ip;
    if (ip && !IsNonGlobal(*ip)) return ip;
  }

  // The peer address holds an IP literal, or whatever X-Real-IP put there; a
  // host name in it is not looked up: a request must not make the server
  // block on the system resolver for a name the client chose.
  auto hp = net::SplitHostPort(req.remoteAddr);
  if (!hp) return std::nullopt;
  auto ip = net::IP::Parse(hp->host);
  if (!ip) return std::nullopt;
  if (conf.ECSAllowNonGlobalIP || !IsNonGlobal(*ip)) return ip;
  return std::nullopt;
}

Result<Subnet> parseSubnet(std::string_view text) {
  auto bad = [&] { return Failf("invalid argument value: \"edns_client_subnet\" = {}", Quote(text)); };
  Subnet s;
  size_t slash = text.find('/');
  auto ip = net::IP::Parse(text.substr(0, slash));
  if (!ip || !ip->Zone().empty()) return bad();
  net::IP a = ip->Unmap();
  s.family = a.Is4() ? 1 : 2;
  std::memcpy(s.address.data(), a.Bytes(), a.Size());
  if (slash == std::string_view::npos) {
    // An address without a prefix length stands for its network, not for the single host.
    s.prefix = a.Is4() ? 24 : 56;
    return s;
  }
  std::string_view num = text.substr(slash + 1);
  if (num.empty()) return bad();
  unsigned v = 0;
  for (char c : num) {
    if (c < '0' || c > '9') return bad();
    v = v * 10 + static_cast<unsigned>(c - '0');
    // Tested after each digit, so a long run of digits cannot overflow v. The bound is what the
    // prefix byte holds, not the length of the address.
    if (v > 255) return bad();
  }
  s.prefix = static_cast<uint8_t>(v);
  return s;
}

}  // namespace veilgate::doh
